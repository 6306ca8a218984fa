#pragma once
// The answers of saving the memory to its two snapshot files and loading it
// back: the exported pair, which works in the working directory, and the
// companion's helpers, which work in a directory of its choosing and hand
// back the notices of the way.

#include <string>
#include <vector>

#include "operations/arguments.hpp"
#include "persistence/snapshot_store.hpp"

namespace zelk_core {

// After a save.
FixedAnswer arena_saved();
// After a load, by the file the graph came from.
FixedAnswer arena_loaded(SnapshotSource source);

// The companion's: the same messages, where the graph came from, and the
// notices, in the order they came.
std::string snapshot_saved(const std::vector<std::string>& notices);
std::string snapshot_loaded(SnapshotSource source, const std::vector<std::string>& notices);

}  // namespace zelk_core
