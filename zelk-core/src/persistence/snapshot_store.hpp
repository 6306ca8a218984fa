#pragma once
// Saving a graph to its two snapshot files in one directory, and reading it
// back: the binary file (the primary copy) and the JSON file (the fallback).
// This is the whole of the save and load procedure; every file it touches
// comes from a FileSystem (file_system.hpp), by default the local one, whose
// handling (private temporary files, two-phase replacement, reads of regular
// files only) is in snapshot_files.hpp.

#include <string>
#include <vector>

#include "errors.hpp"
#include "graph/arena.hpp"
#include "persistence/file_system.hpp"

namespace zelk_core {

inline constexpr const char* kBinarySnapshotName = ".zelk_arena.bin";
inline constexpr const char* kJsonSnapshotName = ".zelk_arena.json";

// Where a load found the graph.
enum class SnapshotSource { Binary, Json };

class SnapshotStore {
public:
    // The files live in `directory` ("" for the working directory).
    explicit SnapshotStore(const std::string& directory, FileSystem& files = local_file_system());

    // Writes both files from `graph`. Either both are replaced, or (on a
    // failure, thrown as a FileSystem refusal) neither is; a graph whose JSON
    // text cannot be written replaces the binary file only, and says so in
    // the returned notices.
    std::vector<std::string> save(const GraphArena& graph) const;

    // Reads the binary file, else the JSON file, and says which in `source`.
    // Throws a FileSystem refusal when neither gives a graph (`missing` set
    // on it when neither file exists). What happens on the way (a missing or
    // damaged binary file, the fallback taken) is added to `notices`, in
    // order, whatever the outcome; the caller decides where it goes.
    GraphArena load(SnapshotSource& source, std::vector<std::string>& notices) const;

    // A save killed between its two renames leaves the new binary file in
    // place, the JSON file of the save before, and the complete JSON text of
    // the new one at the JSON file's temporary name. When that leftover
    // decodes to exactly the graph of the binary file in place, it is put in
    // place over the JSON file, so that a second such kill cannot leave the
    // JSON file two saves behind. Anything else is left as it is (the local
    // files remove it when the next save opens its temporary file). save()
    // does this first. Never fails, and reads and decodes both files only
    // when such a leftover is there.
    void finish_interrupted_save() const noexcept;

    const std::string& binary_path() const { return binary_path_; }
    const std::string& json_path() const { return json_path_; }

private:
    FileSystem* files_;
    std::string binary_path_;
    std::string json_path_;
};

}  // namespace zelk_core
