#pragma once
// The seam between the memory's files (snapshots, the journal, its manifest
// and lock) and the operating system, in the manner of a storage engine's
// environment object: SnapshotStore and the durable directory ask a
// FileSystem for every file they write or read, and never call the
// operating system themselves. It offers files only: what their bytes mean,
// and what to do about a file found left over, is decided by its callers.
// The local one (snapshot_files.hpp) is what the module uses; tests stand a
// failing disk in for it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "persistence/byte_source.hpp"

namespace zelk_core {

// A file written in full before it replaces its target (see commit()).
// Failures are reported by the return value, their text by error().
class OutputFile {
public:
    virtual ~OutputFile() = default;
    virtual bool open() = 0;
    virtual bool write(const void* data, std::size_t size) = 0;
    // Flushes the data to the disk.
    virtual bool sync() = 0;
    // Drops what was written; the target stays as it was.
    virtual void abandon() = 0;
    virtual const std::string& error() const = 0;
};

// A file read as decoding goes, never past the size it had when opened.
class InputFile : public ByteSource {
public:
    virtual std::size_t size() const = 0;
    // The errno of the first failed read, else 0.
    virtual int failure() const = 0;
};

// What a writer killed before its commit left at an output's temporary
// name, open for reading and held the way a live writer holds its own file,
// so that no other writer removes or replaces it meanwhile.
class LeftoverFile : public InputFile {
public:
    // Renames it over the target it was written for, and makes the rename
    // durable. False, with nothing changed, when it is no longer at its name
    // or the rename fails.
    virtual bool replace_target() = 0;
};

// The bytes of a whole file, not zero-filled first.
struct FileBytes {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
    std::string_view view() const { return {data.get(), size}; }
};

// Reads all of `file` (its size() bytes, fewer when it ends early) into
// `out`; false with `error` set when reading fails or there is no memory for
// it.
bool read_whole(InputFile& file, FileBytes& out, std::string& error);

// A file that only grows at its end: a journal. Failures are reported by the
// return value, their errno by failure().
class AppendFile {
public:
    virtual ~AppendFile() = default;
    // Appends all `size` bytes at the end; false when not all of them could
    // be (the file may then hold a part of them: truncate() takes it back).
    virtual bool append(const void* data, std::size_t size) = 0;
    // Puts what was appended on stable storage.
    virtual bool sync() = 0;
    // Cuts the file to `size` bytes.
    virtual bool truncate(std::uint64_t size) = 0;
    // The size the appends have brought it to.
    virtual std::uint64_t size() const = 0;
    virtual int failure() const = 0;
};

// The exclusive hold on a directory, released when destroyed or when its
// process ends.
class DirectoryLock {
public:
    virtual ~DirectoryLock() = default;
};

class FileSystem {
public:
    virtual ~FileSystem() = default;

    // A file that will replace `target` when committed.
    virtual std::unique_ptr<OutputFile> output(const std::string& target) = 0;
    // Puts synced outputs (made by this file system) in place, in the order
    // given; a failure found before the first replacement leaves every
    // target as it was. On failure `failed` is the index of the file that
    // failed (its error() says why); the files after it stay unreplaced.
    virtual bool commit(std::span<OutputFile* const> files, std::size_t& failed) = 0;
    // The file a writer of `target` was killed with, before it committed,
    // held (see LeftoverFile); null when there is none, or when what is
    // there is a live writer's or not one this process may take over.
    virtual std::unique_ptr<LeftoverFile> leftover(const std::string& target) = 0;

    // Opens a file for reading; null with `error` set when it cannot be.
    virtual std::unique_ptr<InputFile> input(const std::string& path, std::string& error) = 0;
    // Reads a whole file.
    virtual bool read_all(const std::string& path, FileBytes& out, std::string& error) = 0;
    // Whether nothing at all is at `path`.
    virtual bool absent(const std::string& path) = 0;

    // --- the journal's files (errno in `err` on failure) ---

    // Opens `path` to append at its end, creating it empty (mode 0600) when
    // `create` and it does not exist.
    virtual std::unique_ptr<AppendFile> append_file(const std::string& path, bool create, int& err) = 0;
    // Puts `bytes` in place as the file `path`, whole or not at all, and on
    // stable storage (a temporary file synced, renamed, the directory synced).
    virtual bool replace_file(const std::string& path, std::string_view bytes, int& err) = 0;
    virtual bool rename(const std::string& from, const std::string& to, int& err) = 0;
    // Removes the file `path`; nothing there counts as done.
    virtual bool remove(const std::string& path, int& err) = 0;
    // Makes the directory's new and removed names durable.
    virtual bool sync_directory(const std::string& directory, int& err) = 0;
    // Creates `directory` (mode 0700) when it does not exist.
    virtual bool make_directory(const std::string& directory, int& err) = 0;
    // Takes the lock file `path` exclusively, without waiting. Null when it
    // cannot be had: `err` is EWOULDBLOCK when another holder has it, and
    // `holder` the process id that holder wrote there (0 when unknown).
    virtual std::unique_ptr<DirectoryLock> lock(const std::string& path, int& err, long& holder) = 0;
};

// The files of the local file system, handled as snapshot_files.hpp says.
FileSystem& local_file_system();

}  // namespace zelk_core
