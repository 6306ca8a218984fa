#pragma once
// Checks a memory's directory as it lies on disk, changing nothing in it:
// the manifest, both snapshot files and every journal, each through the
// decoders recovery reads it with, and whether they fit together as
// recovery needs them to. Opening a directory is no way to check it: it cuts
// a torn tail, finishes a checkpoint left half done and removes stale
// journals, which is right for its owner and wrong for someone asking what
// a crash or a bad disk left behind.
//
// What is found is reported, not thrown: a problem names the file, the byte
// where it is (when it is one place) and what is wrong there; a note names a
// state that is sound but worth knowing (a checkpoint that stopped half-way,
// which opening finishes).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "persistence/file_system.hpp"

namespace zelk_core {

struct DirectoryProblem {
    std::string file;                     // its path
    std::optional<std::uint64_t> offset;  // where in it, when the problem is at one place
    std::string what;
};

struct CheckedFile {
    std::string file;  // its path
    std::string role;  // "manifest", "binary snapshot", "JSON snapshot", "journal"
    std::uint64_t bytes = 0;
    // The records it holds: a snapshot's nodes, a journal's intact records.
    std::optional<std::uint64_t> records;
    // A journal's zeros after its last record: room made ahead for records
    // to come, not part of what was written.
    std::uint64_t room = 0;
    bool sound = true;  // no problem was found in it
};

struct DirectoryCheck {
    std::vector<CheckedFile> files;
    std::vector<DirectoryProblem> problems;
    std::vector<std::string> notes;
    std::optional<std::uint64_t> generation;  // the manifest's, when it can be read
};

// Reads every file of the memory kept in `directory` and says what is wrong
// with each. Never writes, renames, removes or creates anything, and never
// takes the directory's lock (see hold_for_reading). A file that cannot be
// read is a problem like any other.
DirectoryCheck check_directory(const std::string& directory, FileSystem& files = local_file_system());

// A shared hold on the directory's lock file, taken without creating it or
// writing to it, so that no owner opens the directory while it is read and
// a directory that an owner has open is not read half-written. Released when
// destroyed.
class ReadingHold {
public:
    explicit ReadingHold(int fd) noexcept : fd_(fd) {}
    ReadingHold(const ReadingHold&) = delete;
    ReadingHold& operator=(const ReadingHold&) = delete;
    ~ReadingHold();

private:
    int fd_;  // -1: the directory has no lock file, so nobody has it open
};

// Takes the hold without waiting. Null when it cannot be had: `err` is
// EWOULDBLOCK when an owner has the directory open (`holder` is the process
// id the owner wrote into the lock file, 0 when unknown), another errno when
// the lock file cannot be opened.
std::unique_ptr<ReadingHold> hold_for_reading(const std::string& directory, int& err, long& holder);

}  // namespace zelk_core
