#pragma once
// The files snapshots are written to and read from. The working directory
// may be shared with other local users and other processes, so nothing found
// there is trusted: a file is replaced only through a temporary file this
// process created itself, and only regular files are ever read.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "persistence/file_system.hpp"

namespace zelk_core {

// The operating system's text for `err`, then "(os error N)".
std::string os_error_text(int err);

// A file replaced by renaming a private temporary file over it: the file is
// either the old one or the whole new one, whatever happens to the process.
//
// The temporary file is `target` + ".tmp", created exclusively (never
// following a link) with mode 0600, since snapshots hold e-mail addresses
// and token hashes, and locked while this process writes it. A file already
// at that name is what a killed writer left behind, and is removed first
// only when it is a regular file of this user with one link whose lock no
// live process holds; anything else there makes open() fail, and stays.
//
// The bytes go to the disk directly (O_DIRECT), not through the page cache,
// wherever the file system takes such writes: a snapshot is hundreds of
// megabytes that are read back at most once, at the next start, and copying
// them into the cache first took the kernel as long as rendering the text.
// Direct writes must start and end on block boundaries from memory aligned
// to a block, so the bytes are gathered in an aligned buffer and written a
// whole buffer at a time (runs of the caller's that are already aligned go
// out as they are); the last piece, not a whole block, is written through
// the cache before the sync. A file system that refuses direct writes gets
// plain ones, with the same bytes.
//
// Failures are reported by the return value, their text by error(); bytes
// still gathered are written by sync() (or commit_staged()), which may then
// report a failure of an earlier write(). The temporary file is removed on
// every way out short of commit_staged().
class StagedFile final : public OutputFile {
public:
    // The alignment of memory, file offsets and lengths that direct writes
    // are given: a page, a multiple of every usual block size.
    static constexpr std::size_t kDirectAlign = 4096;
    // The bytes gathered for one direct write.
    static constexpr std::size_t kGatherBytes = std::size_t{4} << 20;

    explicit StagedFile(std::string target);
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;
    ~StagedFile() override { abandon(); }

    bool open() override;
    bool write(const void* data, std::size_t size) override;
    // Writes what is gathered, then flushes the data to the disk.
    bool sync() override;
    // Removes the temporary file, if any.
    void abandon() override;

    const std::string& target() const { return target_; }
    const std::string& error() const override { return error_; }
    // Whether the bytes go to the disk directly (for tests).
    bool writes_directly() const { return direct_; }

private:
    friend bool commit_staged(std::span<StagedFile* const> files, std::size_t& failed);
    bool fail(int err, std::string_view detail = {});
    void go_direct();
    bool write_plain(const char* p, std::size_t size);
    bool write_direct(const char* p, std::size_t size);
    bool write_gathered();
    bool leave_direct();

    struct FreeAligned {
        void operator()(unsigned char* p) const;
    };

    std::string target_;
    std::string temp_;
    int fd_ = -1;
    std::string error_;
    std::uint64_t written_ = 0;      // bytes written so far
    std::uint64_t sent_to_disk_ = 0;  // bytes whose writeback has been started
    bool direct_ = false;             // the file is open with O_DIRECT
    std::unique_ptr<unsigned char[], FreeAligned> gathered_;  // kDirectAlign-aligned
    std::size_t gathered_size_ = 0;   // bytes in it not yet written
};

// Puts synced staged files in place, in the order given. Every target is
// checked first (one that is a directory cannot be replaced), so that a
// failure found before the first rename leaves every target as it was. On
// failure `failed` is the index of the file that failed (its error() says
// why); the files after it are not renamed.
bool commit_staged(std::span<StagedFile* const> files, std::size_t& failed);

// The temporary file a killed writer left for `target` (see StagedFile),
// open for reading and locked as a writer locks its own: only a regular file
// of this user with one link whose lock no live process holds. Null when
// there is none, or when what is there is anything else (it stays as it is).
// Its replace_target() renames it over `target`, under the lock and only
// while the temporary name still refers to it, then syncs the directory.
std::unique_ptr<LeftoverFile> open_leftover(const std::string& target);

// A regular file open for reading, for no more than the size it had when it
// was opened: a file that grows meanwhile is read as far as that size. Any
// other kind of file (FIFO, device, directory) is refused without ever
// waiting on it.
class RegularFile final : public InputFile {
public:
    RegularFile() = default;
    // Takes over `fd`, open for reading on a regular file of `size` bytes.
    RegularFile(int fd, std::size_t size) : fd_(fd), size_(size) {}
    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;
    ~RegularFile() override;

    bool open(const char* path, std::string& error);
    std::size_t size() const override { return size_; }

    std::optional<std::size_t> read(unsigned char* out, std::size_t max) override;
    std::optional<std::size_t> read_at(std::size_t offset, unsigned char* out, std::size_t n) override;

    int failure() const override { return errno_; }
    int descriptor() const { return fd_; }

private:
    int fd_ = -1;
    std::size_t size_ = 0;
    std::size_t offset_ = 0;
    int errno_ = 0;
};

// Reads a whole regular file (as RegularFile does). A file too large for
// memory is a failure like any other.
bool read_regular_file(const char* path, FileBytes& out, std::string& error);

}  // namespace zelk_core
