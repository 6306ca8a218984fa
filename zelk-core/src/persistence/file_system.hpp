#pragma once
// The seam between saving and loading snapshots and the files they live in,
// in the manner of a storage engine's environment object: SnapshotStore asks
// a FileSystem for every file it writes or reads, and never calls the
// operating system itself. The local one (snapshot_files.hpp) is what the
// module uses; tests stand a failing disk in for it.

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "persistence/snapshot_binary.hpp"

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
class InputFile : public SnapshotReader {
public:
    virtual std::size_t size() const = 0;
    // The errno of the first failed read, else 0.
    virtual int failure() const = 0;
};

// The bytes of a whole file, not zero-filled first.
struct FileBytes {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
    std::string_view view() const { return {data.get(), size}; }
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
    // Completes a save that was killed between its two replacements, when
    // what it left shows that it can be. Never fails.
    virtual void finish_interrupted_save(const std::string& binary_path, const std::string& json_path) noexcept = 0;

    // Opens a file for reading; null with `error` set when it cannot be.
    virtual std::unique_ptr<InputFile> input(const std::string& path, std::string& error) = 0;
    // Reads a whole file.
    virtual bool read_all(const std::string& path, FileBytes& out, std::string& error) = 0;
    // Whether nothing at all is at `path`.
    virtual bool absent(const std::string& path) = 0;
};

// The files of the local file system, handled as snapshot_files.hpp says.
FileSystem& local_file_system();

}  // namespace zelk_core
