#include "persistence/snapshot_files.hpp"

#include "persistence/journal_files.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zelk_core {

namespace {

// How often a temporary file is created again after its name was found
// taken by a leftover (removed) or by a file that vanished meanwhile.
constexpr int kCreateAttempts = 4;

// Where a file for `target` is written before it is put in place.
std::string temporary_name(const std::string& target) { return target + ".tmp"; }

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// True when `path` names the very file open at `fd`, not following a link.
bool names(const std::string& path, int fd) {
    struct stat named {}, held {};
    return ::lstat(path.c_str(), &named) == 0 && ::fstat(fd, &held) == 0 && same_file(named, held);
}

// A file this process may take for its own leftover: a regular file of this
// user, with no other name that would make removing or writing it touch a
// file elsewhere.
bool removable_leftover(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1;
}

std::string directory_of(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Makes the renames in `dir` durable; the new files are complete either way.
void sync_directory(const std::string& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

std::string os_error_text(int err) {
    return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

// --- StagedFile ----------------------------------------------------------------

StagedFile::StagedFile(std::string target) : target_(std::move(target)), temp_(temporary_name(target_)) {}

bool StagedFile::fail(int err, std::string_view detail) {
    error_ = os_error_text(err);
    if (!detail.empty()) error_ += ": " + std::string(detail);
    abandon();
    return false;
}

// Snapshots into one directory from several processes: each writer holds an
// exclusive lock on its temporary file from just after creating it until it
// has renamed it into place, and every removal or rename of a file at the
// temporary name happens under that file's lock, after checking that the name
// still refers to it. A file found at the name whose lock can be taken is
// therefore a killed writer's leftover. One whose lock is held belongs to a
// live writer: this snapshot then fails at once instead of waiting, with the
// interpreter lock held, for a process that may never finish.
bool StagedFile::open() {
    abandon();
    error_.clear();
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        int fd = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
        if (fd >= 0) {
            // Another writer may have taken the new file for a leftover
            // between its creation and the lock: then it is not ours to use.
            if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !names(temp_, fd)) {
                ::close(fd);
                continue;
            }
            fd_ = fd;
            written_ = sent_to_disk_ = 0;
            // Exactly 0600 whatever the umask: the owner must be able to
            // read it back, and nobody else may.
            if (::fchmod(fd_, 0600) != 0) return fail(errno);
            go_direct();
            return true;
        }
        if (errno == EINTR) continue;
        if (errno != EEXIST) return fail(errno);

        struct stat seen {};
        if (::lstat(temp_.c_str(), &seen) != 0) {
            if (errno == ENOENT) continue;  // gone meanwhile
            return fail(errno);
        }
        if (!removable_leftover(seen))
            return fail(EEXIST, temp_ + " is in the way and is not a regular file of this user with one link");
        // Opened only to take its lock; O_NONBLOCK in case it was swapped
        // for a FIFO since it was looked at.
        int old = ::open(temp_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (old < 0) {
            if (errno == ENOENT) continue;
            return fail(errno, temp_ + " is in the way and cannot be opened");
        }
        struct stat held {};
        if (::fstat(old, &held) != 0 || !same_file(held, seen) || !removable_leftover(held)) {
            ::close(old);
            continue;  // replaced meanwhile: look again
        }
        if (::flock(old, LOCK_EX | LOCK_NB) != 0) {
            int err = errno;
            ::close(old);
            if (err == EWOULDBLOCK) return fail(err, "another snapshot is being written to " + temp_);
            return fail(err);
        }
        if (names(temp_, old) && ::unlink(temp_.c_str()) != 0 && errno != ENOENT) {
            int err = errno;
            ::close(old);
            return fail(err, temp_ + " is left over and cannot be removed");
        }
        ::close(old);
    }
    return fail(EEXIST, temp_ + " keeps being created by someone else");
}

// Direct writes when the file system takes them and the buffer can be had;
// plain ones otherwise.
void StagedFile::go_direct() {
    if (!gathered_) gathered_.reset(static_cast<unsigned char*>(std::aligned_alloc(kDirectAlign, kGatherBytes)));
    const int flags = ::fcntl(fd_, F_GETFL);
    direct_ = gathered_ && flags >= 0 && ::fcntl(fd_, F_SETFL, flags | O_DIRECT) == 0;
}

bool StagedFile::write(const void* data, std::size_t size) {
    if (fd_ < 0) return false;
    const char* p = static_cast<const char*>(data);
    while (direct_ && size > 0) {
        // A run of whole blocks from aligned memory needs no gathering.
        if (gathered_size_ == 0 && reinterpret_cast<std::uintptr_t>(p) % kDirectAlign == 0 && size >= kDirectAlign) {
            const std::size_t run = size - size % kDirectAlign;
            if (!write_direct(p, run)) return false;
            p += run;
            size -= run;
            continue;
        }
        const std::size_t part = std::min(size, kGatherBytes - gathered_size_);
        std::memcpy(gathered_.get() + gathered_size_, p, part);
        gathered_size_ += part;
        p += part;
        size -= part;
        if (gathered_size_ == kGatherBytes && !write_gathered()) return false;
    }
    return write_plain(p, size);
}

bool StagedFile::write_plain(const char* p, std::size_t size) {
    // Written in runs of a few megabytes, and the disk is asked to start on
    // each run at once: it then works while the rest is copied or rendered,
    // and the sync at the end waits for the last runs only, not the whole
    // file.
    constexpr std::size_t kRun = std::size_t{8} << 20;
    while (size > 0) {
        ssize_t n = ::write(fd_, p, std::min(size, kRun));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        p += n;
        size -= static_cast<std::size_t>(n);
        written_ += static_cast<std::uint64_t>(n);
#ifdef SYNC_FILE_RANGE_WRITE
        if (written_ - sent_to_disk_ >= kRun) {
            // Only a hint: a failure here shows again at the sync.
            (void)::sync_file_range(fd_, static_cast<off_t>(sent_to_disk_), static_cast<off_t>(written_ - sent_to_disk_),
                                    SYNC_FILE_RANGE_WRITE);
            sent_to_disk_ = written_;
        }
#endif
    }
    return true;
}

// `p` is aligned and `size` a multiple of kDirectAlign, and so is the file's
// size so far. A refusal of the direct write (EINVAL: this file system wants
// another alignment after all), or a short write that leaves the rest out of
// line, has the rest written plainly.
bool StagedFile::write_direct(const char* p, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd_, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EINVAL) return fail(errno);
            n = 0;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
        written_ += static_cast<std::uint64_t>(n);
        if (size > 0 && (n == 0 || n % static_cast<ssize_t>(kDirectAlign) != 0)) {
            if (!leave_direct()) return false;
            return write_plain(p, size);
        }
    }
    return true;
}

// Writes the gathered bytes: directly while they are whole blocks, else
// (the end of the file) plainly.
bool StagedFile::write_gathered() {
    const std::size_t size = std::exchange(gathered_size_, 0);
    if (size == 0) return true;
    const char* p = reinterpret_cast<const char*>(gathered_.get());
    if (direct_ && size % kDirectAlign == 0) return write_direct(p, size);
    if (direct_ && !leave_direct()) return false;
    return write_plain(p, size);
}

bool StagedFile::leave_direct() {
    direct_ = false;
    sent_to_disk_ = written_;  // what went directly is on the disk already
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0 || ::fcntl(fd_, F_SETFL, flags & ~O_DIRECT) != 0) return fail(errno);
    return true;
}

void StagedFile::FreeAligned::operator()(unsigned char* p) const { std::free(p); }

bool StagedFile::sync() {
    if (fd_ < 0 || !write_gathered()) return false;
    if (::fsync(fd_) != 0) return fail(errno);
    return true;
}

void StagedFile::abandon() {
    gathered_size_ = 0;
    direct_ = false;
    if (fd_ < 0) return;
    // Still under the lock, so the name is ours unless someone outside the
    // protocol replaced it; that file is left alone.
    if (names(temp_, fd_)) ::unlink(temp_.c_str());
    ::close(fd_);  // releases the lock after the name is gone
    fd_ = -1;
}

bool commit_staged(std::span<StagedFile* const> files, std::size_t& failed) {
    // Everything that can be checked is checked before the first rename.
    for (std::size_t i = 0; i < files.size(); ++i) {
        StagedFile& f = *files[i];
        failed = i;
        if (f.fd_ < 0 || !f.write_gathered()) return false;
        struct stat st {};
        if (::lstat(f.target_.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return f.fail(EISDIR);
        if (!names(f.temp_, f.fd_)) return f.fail(ENOENT, f.temp_ + " was removed while it was written");
    }
    std::vector<std::string> dirs;
    for (std::size_t i = 0; i < files.size(); ++i) {
        StagedFile& f = *files[i];
        failed = i;
        // Renamed while the lock is held, so no other writer touches it first.
        if (::rename(f.temp_.c_str(), f.target_.c_str()) != 0) return f.fail(errno);
        ::close(f.fd_);
        f.fd_ = -1;
        std::string dir = directory_of(f.target_);
        if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(std::move(dir));
    }
    for (const auto& dir : dirs) sync_directory(dir);
    return true;
}

// --- a killed writer's leftover ---------------------------------------------------

namespace {

class HeldLeftover final : public LeftoverFile {
public:
    HeldLeftover(int fd, std::size_t size, const std::string& temp, const std::string& target)
        : temp_(temp), target_(target), file_(fd, size) {}

    std::size_t size() const override { return file_.size(); }
    std::optional<std::size_t> read(unsigned char* out, std::size_t max) override { return file_.read(out, max); }
    std::optional<std::size_t> read_at(std::size_t offset, unsigned char* out, std::size_t n) override {
        return file_.read_at(offset, out, n);
    }
    int failure() const override { return file_.failure(); }

    bool replace_target() override {
        // Still under the lock: renamed only while the name refers to it.
        if (!names(temp_, file_.descriptor()) || ::rename(temp_.c_str(), target_.c_str()) != 0) return false;
        sync_directory(directory_of(target_));
        return true;
    }

private:
    std::string temp_;
    std::string target_;
    RegularFile file_;  // made last, so that nothing can throw once it owns the descriptor
};

}  // namespace

std::unique_ptr<LeftoverFile> open_leftover(const std::string& target) {
    const std::string temp = temporary_name(target);
    struct stat seen {};
    if (::lstat(temp.c_str(), &seen) != 0 || !removable_leftover(seen)) return nullptr;
    int fd = ::open(temp.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat held {};
    // Under its lock, like any writer's: a live writer's file is busy.
    if (::fstat(fd, &held) != 0 || !same_file(held, seen) || !removable_leftover(held) ||
        ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return nullptr;
    }
    try {
        return std::make_unique<HeldLeftover>(fd, static_cast<std::size_t>(held.st_size), temp, target);
    } catch (...) {
        ::close(fd);
        throw;
    }
}

// --- RegularFile ---------------------------------------------------------------

RegularFile::~RegularFile() {
    if (fd_ >= 0) ::close(fd_);
}

bool RegularFile::open(const char* path, std::string& error) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    size_ = offset_ = 0;
    errno_ = 0;
    // Looked at before it is opened, so that a device is never opened at
    // all; opened without blocking and looked at again, in case it was
    // replaced in between (opening a FIFO would wait for a writer).
    struct stat st {};
    if (::stat(path, &st) != 0) {
        error = os_error_text(errno);
        return false;
    }
    const std::string not_regular = std::string(path) + " is not a regular file";
    if (!S_ISREG(st.st_mode)) {
        error = not_regular;
        return false;
    }
    int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        error = os_error_text(errno);
        return false;
    }
    if (::fstat(fd, &st) != 0) {
        error = os_error_text(errno);
        ::close(fd);
        return false;
    }
    if (!S_ISREG(st.st_mode) || st.st_size < 0) {
        error = not_regular;
        ::close(fd);
        return false;
    }
    fd_ = fd;
    size_ = static_cast<std::size_t>(st.st_size);
    return true;
}

std::optional<std::size_t> RegularFile::read(unsigned char* out, std::size_t max) {
    const std::size_t want = std::min(max, size_ - std::min(size_, offset_));
    if (want == 0) return 0;
    for (;;) {
        ssize_t n = ::read(fd_, out, want);
        if (n >= 0) {
            offset_ += static_cast<std::size_t>(n);
            return static_cast<std::size_t>(n);
        }
        if (errno == EINTR) continue;
        if (errno_ == 0) errno_ = errno;
        return std::nullopt;
    }
}

std::optional<std::size_t> RegularFile::read_at(std::size_t offset, unsigned char* out, std::size_t n) {
    if (offset >= size_) return 0;
    n = std::min(n, size_ - offset);
    std::size_t done = 0;
    while (done < n) {
        ssize_t got = ::pread(fd_, out + done, n - done, static_cast<off_t>(offset + done));
        if (got < 0) {
            if (errno == EINTR) continue;
            if (errno_ == 0) errno_ = errno;
            return std::nullopt;
        }
        if (got == 0) break;  // shorter than it was: the data ends here
        done += static_cast<std::size_t>(got);
    }
    return done;
}

bool read_whole(InputFile& file, FileBytes& out, std::string& error) {
    out = FileBytes{};
    try {
        out.data = std::make_unique_for_overwrite<char[]>(std::max<std::size_t>(file.size(), 1));
    } catch (const std::bad_alloc&) {
        error = "Cannot allocate memory for the whole file (" + std::to_string(file.size()) + " bytes)";
        return false;
    }
    auto* buf = reinterpret_cast<unsigned char*>(out.data.get());
    while (out.size < file.size()) {
        auto got = file.read(buf + out.size, file.size() - out.size);
        if (!got) {
            out = FileBytes{};
            error = os_error_text(file.failure());
            return false;
        }
        if (*got == 0) break;  // shorter than it was: the data ends here
        out.size += *got;
    }
    return true;
}

bool read_regular_file(const char* path, FileBytes& out, std::string& error) {
    out = FileBytes{};
    RegularFile file;
    if (!file.open(path, error)) return false;
    return read_whole(file, out, error);
}

// --- the local file system ---------------------------------------------------------

namespace {

class LocalFileSystem final : public FileSystem {
public:
    std::unique_ptr<OutputFile> output(const std::string& target) override {
        return std::make_unique<StagedFile>(target);
    }
    bool commit(std::span<OutputFile* const> files, std::size_t& failed) override {
        std::vector<StagedFile*> staged;
        staged.reserve(files.size());
        for (OutputFile* f : files) staged.push_back(static_cast<StagedFile*>(f));  // made by output()
        return commit_staged(staged, failed);
    }
    std::unique_ptr<LeftoverFile> leftover(const std::string& target) override { return open_leftover(target); }
    std::unique_ptr<InputFile> input(const std::string& path, std::string& error) override {
        auto file = std::make_unique<RegularFile>();
        if (!file->open(path.c_str(), error)) return nullptr;
        return file;
    }
    bool read_all(const std::string& path, FileBytes& out, std::string& error) override {
        return read_regular_file(path.c_str(), out, error);
    }
    bool absent(const std::string& path) override {
        struct stat st {};
        return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
    }
    std::unique_ptr<AppendFile> append_file(const std::string& path, bool create, int& err) override {
        return open_append_file(path, create, err);
    }
    bool replace_file(const std::string& path, std::string_view bytes, int& err) override {
        return replace_small_file(path, bytes, err);
    }
    bool rename(const std::string& from, const std::string& to, int& err) override {
        if (::rename(from.c_str(), to.c_str()) == 0) return true;
        err = errno;
        return false;
    }
    bool remove(const std::string& path, int& err) override {
        if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
        err = errno;
        return false;
    }
    bool sync_directory(const std::string& directory, int& err) override {
        return sync_directory_at(directory, err);
    }
    bool make_directory(const std::string& directory, int& err) override {
        if (::mkdir(directory.c_str(), 0700) == 0 || errno == EEXIST) return true;
        err = errno;
        return false;
    }
    std::unique_ptr<DirectoryLock> lock(const std::string& path, int& err, long& holder) override {
        return lock_file(path, err, holder);
    }
};

}  // namespace

FileSystem& local_file_system() {
    static LocalFileSystem files;
    return files;
}

}  // namespace zelk_core
