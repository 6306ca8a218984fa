#pragma once
// The two kinds of fatal error the core reports (the binding raises both as
// PanicException). Every change the core makes is all-or-nothing, so a fatal
// error normally leaves the graph as it was and later calls may go on;
// InconsistentState is the one case where a change could not be undone.

#include <stdexcept>

namespace zelk_core {

// A condition the module cannot serve (a full slot table, a clock before the
// epoch), found before anything changed.
struct FatalError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A change failed half-way and could not be undone: the graph or an index
// no longer matches the rest, and nothing that reads them can be trusted.
struct InconsistentState : FatalError {
    using FatalError::FatalError;
};

}  // namespace zelk_core
