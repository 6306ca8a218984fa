#pragma once
// What the core reports besides answers. Refusals are expected: bad input or
// a file that cannot be used, found before anything changed. The two fatal
// errors are not (the binding raises both as PanicException). Every change
// the core makes is all-or-nothing, so a fatal error normally leaves the
// graph as it was and later calls may go on; InconsistentState is the one
// case where a change could not be undone.

#include <stdexcept>
#include <string>

namespace zelk_core {

// An argument or a file the core will not work with; nothing has changed.
struct Refusal : std::runtime_error {
    enum class Kind {
        InvalidArgument,  // the caller's value is wrong
        FileSystem,       // a snapshot file cannot be written or read
    };
    Kind kind;
    // For FileSystem: set when there is nothing at all to read.
    bool missing = false;

    Refusal(Kind k, const std::string& message, bool nothing_there = false)
        : std::runtime_error(message), kind(k), missing(nothing_there) {}
};

inline Refusal invalid_argument(const std::string& message) {
    return Refusal(Refusal::Kind::InvalidArgument, message);
}
inline Refusal file_system_error(const std::string& message, bool nothing_there = false) {
    return Refusal(Refusal::Kind::FileSystem, message, nothing_there);
}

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
