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
        FileSystem,       // a snapshot or journal file cannot be written or read
        Locked,           // another owner holds the directory
        CorruptJournal,   // a journal is damaged before records that are intact
    };
    Kind kind;
    // For FileSystem: set when there is nothing at all to read.
    bool missing = false;
    // The errno behind a file-system refusal, when one is known (else 0), and
    // the file it concerns (else empty).
    int error_number = 0;
    std::string path;

    Refusal(Kind k, const std::string& message, bool nothing_there = false)
        : std::runtime_error(message), kind(k), missing(nothing_there) {}
};

inline Refusal invalid_argument(const std::string& message) {
    return Refusal(Refusal::Kind::InvalidArgument, message);
}
inline Refusal file_system_error(const std::string& message, bool nothing_there = false) {
    return Refusal(Refusal::Kind::FileSystem, message, nothing_there);
}
// A failed operation on `path` whose errno is `err`.
inline Refusal os_failure(const std::string& message, int err, const std::string& path) {
    Refusal r(Refusal::Kind::FileSystem, message);
    r.error_number = err;
    r.path = path;
    return r;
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
