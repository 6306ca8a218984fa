/*
 * Local POSIX files behind the journal. The append file writes with pwrite into zero-filled room
 * it extends a megabyte at a time. Small files are replaced whole by temp file, fsync, rename and
 * directory fsync, and the directory lock is an flock on a file holding the holder's process id.
 * Failures come back as false or null, the errno in `err` or failure().
 */
#include "persistence/journal_files.hpp"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zelk_core {

namespace {

// Appends by writing at the end of what was appended, into room made ahead
// with zeros: a sync then has only the data to flush, not a new file size.
// (Recovery takes zeros after the last record for that room.)
class LocalAppendFile final : public AppendFile {
public:
    static constexpr std::uint64_t kRoom = std::uint64_t{1} << 20;

    // size_ and room_ both start at the file's size, so the first append first extends the file
    // with zeros.
    LocalAppendFile(int fd, std::uint64_t size) : fd_(fd), size_(size), room_(size) {}
    ~LocalAppendFile() override { ::close(fd_); }

    bool append(const void* data, std::size_t size) override {
        // Example: size_ 0 and a 100-byte record: make_room writes 1 MB of zeros, room_ becomes
        // 1048576, then the data lands at offset 0 and size_ becomes 100.
        if (!make_room(size_ + size)) return false;
        const auto* p = static_cast<const char*>(data);
        while (size > 0) {
            const ssize_t n = ::pwrite(fd_, p, size, static_cast<off_t>(size_));
            if (n < 0) {
                if (errno == EINTR) continue;
                return fail(errno);
            }
            // A write of zero bytes would loop forever, so it is taken as a full disk.
            if (n == 0) return fail(ENOSPC);
            p += n;
            size -= static_cast<std::size_t>(n);
            size_ += static_cast<std::uint64_t>(n);
        }
        return true;
    }
    // fdatasync suffices because appends stay within room already written, so no new file size
    // needs flushing.
    bool sync() override { return ::fdatasync(fd_) == 0 || fail(errno); }
    bool truncate(std::uint64_t size) override {
        if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return fail(errno);
        // The room goes too, so the next append writes fresh zeros past the new end.
        size_ = room_ = size;
        return true;
    }
    std::uint64_t size() const override { return size_; }
    int failure() const override { return failure_; }

private:
    bool fail(int err) {
        failure_ = err;
        return false;
    }
    // Zeros up to at least `end`, a megabyte at a time.
    bool make_room(std::uint64_t end) {
        static const std::vector<char> zeros(kRoom);
        while (room_ < end) {
            const ssize_t n = ::pwrite(fd_, zeros.data(), zeros.size(), static_cast<off_t>(room_));
            if (n < 0) {
                if (errno == EINTR) continue;
                return fail(errno);
            }
            if (n == 0) return fail(ENOSPC);
            room_ += static_cast<std::uint64_t>(n);
        }
        return true;
    }
    int fd_;
    std::uint64_t size_;  // the end of what was appended
    std::uint64_t room_;  // the end of the file
    int failure_ = 0;
};

class LocalLock final : public DirectoryLock {
public:
    explicit LocalLock(int fd) : fd_(fd) {}
    ~LocalLock() override { ::close(fd_); }  // releases the lock

private:
    int fd_;
};

// Examples: "a/b" gives "a", "/x" gives "/", "x" gives ".".
std::string directory_of(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = ENOSPC;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

std::unique_ptr<AppendFile> open_append_file(const std::string& path, bool create, int& err) {
    // O_NOFOLLOW refuses a symbolic link at the path itself; the fstat check then refuses anything
    // not a regular file, with EINVAL.
    const int flags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0);
    const int fd = ::open(path.c_str(), flags, 0600);
    if (fd < 0) {
        err = errno;
        return nullptr;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        err = S_ISREG(st.st_mode) ? errno : EINVAL;
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<LocalAppendFile>(fd, static_cast<std::uint64_t>(st.st_size));
}

bool replace_small_file(const std::string& path, std::string_view bytes, int& err) {
    const std::string temp = path + ".tmp";
    ::unlink(temp.c_str());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        err = errno;
        return false;
    }
    const bool written = write_all(fd, bytes) && ::fsync(fd) == 0;
    const int write_err = errno;
    ::close(fd);
    // On any failure the temp is removed and `path` keeps its old contents; only the rename
    // replaces it.
    if (!written || ::rename(temp.c_str(), path.c_str()) != 0) {
        err = written ? errno : write_err;
        ::unlink(temp.c_str());
        return false;
    }
    // Syncing the parent directory makes the rename itself durable.
    return sync_directory_at(directory_of(path), err);
}

bool sync_directory_at(const std::string& directory, int& err) {
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        err = errno;
        return false;
    }
    const bool ok = ::fsync(fd) == 0;
    if (!ok) err = errno;
    ::close(fd);
    return ok;
}

long lock_holder(int fd) {
    char text[32] = {};
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    // Parses the leading decimal digits: "4321\n" gives 4321; an empty or unreadable file gives 0.
    return n > 0 ? std::strtol(text, nullptr, 10) : 0;
}

std::unique_ptr<DirectoryLock> lock_file(const std::string& path, int& err, long& holder) {
    holder = 0;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        err = errno;
        return nullptr;
    }
    // Non-blocking: a held lock fails at once with EWOULDBLOCK, and the holder's id is read before
    // the descriptor is closed.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        err = errno;
        holder = lock_holder(fd);
        ::close(fd);
        return nullptr;
    }
    // The file is emptied before the id is written, so it holds only this process's id.
    const std::string pid = std::to_string(::getpid()) + "\n";
    // The process id is a courtesy to whoever is refused: failing to write it
    // does not make the lock any less held.
    if (::ftruncate(fd, 0) == 0) (void)::pwrite(fd, pid.data(), pid.size(), 0);
    return std::make_unique<LocalLock>(fd);
}

}  // namespace zelk_core
