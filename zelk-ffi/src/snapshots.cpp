// Saving the whole graph to two files in the working directory and restoring
// it: a binary snapshot (the primary copy) and a JSON snapshot (the fallback).

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "call.hpp"
#include "exports.hpp"
#include "shared_state.hpp"
#include "snapshot_binary.hpp"
#include "snapshot_common.hpp"
#include "snapshot_json.hpp"

namespace zelk_ffi {

using namespace zelk_core;

namespace {

constexpr const char* kBinaryPath = ".zelk_arena.bin";
constexpr const char* kJsonPath = ".zelk_arena.json";

DomainError os_error(std::string msg) { return DomainError{PyExc_OSError, std::move(msg)}; }

std::string os_error_text(int err) {
    return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

void print_line(const std::string& line) {
    std::fputs((line + "\n").c_str(), stderr);
    std::fflush(stderr);
}

// The temporary file beside `path`, opened and locked for writing. There is
// one per target, so a process killed mid-write leaves at most one stale file,
// which the next snapshot reuses. The exclusive lock keeps two processes that
// snapshot into the same directory from writing it at once; once the lock is
// held the descriptor must still be the file at the temporary path, since the
// writer that held the lock before may have renamed it into place.
int open_locked_temp(const std::string& temp, std::string& error) {
    for (;;) {
        int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            error = os_error_text(errno);
            return -1;
        }
        int locked;
        do {
            locked = ::flock(fd, LOCK_EX);
        } while (locked != 0 && errno == EINTR);
        struct stat held {}, named {};
        if (locked != 0) {
            error = os_error_text(errno);
            ::close(fd);
            return -1;
        }
        if (::fstat(fd, &held) == 0 && ::stat(temp.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino)
            return fd;
        ::close(fd);
    }
}

// A file replaced atomically: a private temporary file beside it is written,
// synced and renamed over it, so that the file is either the old one or the
// whole new one, whatever happens to the process. Snapshots hold token hashes
// and e-mail addresses, so the file is readable by its owner only. Any
// failure leaves the target as it was and removes the temporary file.
class AtomicFile {
public:
    explicit AtomicFile(const char* path) : path_(path), temp_(std::string(path) + ".tmp") {}
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;
    ~AtomicFile() { abandon(); }

    // Opens, locks and empties the temporary file.
    bool open() {
        fd_ = open_locked_temp(temp_, error_);
        if (fd_ < 0) return false;
        if (::fchmod(fd_, 0600) != 0 || ::ftruncate(fd_, 0) != 0) return fail(errno);
        return true;
    }

    bool write(const void* data, std::size_t size) {
        const char* p = static_cast<const char*>(data);
        while (size > 0) {
            ssize_t n = ::write(fd_, p, size);
            if (n < 0) {
                if (errno == EINTR) continue;
                return fail(errno);
            }
            p += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

    // Syncs the data and puts the file in place.
    bool commit() {
        if (::fsync(fd_) != 0) return fail(errno);
        // Renamed while the lock is held, so no other writer touches it first.
        if (::rename(temp_.c_str(), path_) != 0) return fail(errno);
        ::close(fd_);  // the data is already synced and in place
        fd_ = -1;
        // Makes the rename itself durable; the new file is complete either way.
        int dir = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            ::fsync(dir);
            ::close(dir);
        }
        return true;
    }

    void abandon() {
        if (fd_ < 0) return;
        ::unlink(temp_.c_str());
        ::close(fd_);  // releases the lock after the name is gone
        fd_ = -1;
    }

    // Why the last step failed.
    const std::string& error() const { return error_; }

private:
    bool fail(int err) {
        error_ = os_error_text(err);
        abandon();
        return false;
    }

    const char* path_;
    std::string temp_;
    int fd_ = -1;
    std::string error_;
};

// The whole content of a file, read without zero-filling the buffer first.
struct FileBytes {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
    std::string_view view() const { return {data.get(), size}; }
};

bool read_file_or_throw(const char* path, FileBytes& out, std::string& error);

// Reads run under the write hold: a file too large for memory is a read
// failure like any other, never an exception that would poison the hold.
bool read_file(const char* path, FileBytes& out, std::string& error) {
    try {
        return read_file_or_throw(path, out, error);
    } catch (const std::bad_alloc&) {
        out = FileBytes{};
        error = "Cannot allocate memory for the whole file";
        return false;
    }
}

// Closes a descriptor on every path out of a scope.
struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

bool read_file_or_throw(const char* path, FileBytes& out, std::string& error) {
    FdCloser file{::open(path, O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) {
        error = os_error_text(errno);
        return false;
    }
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) {
        error = os_error_text(errno);
        return false;
    }
    // One byte more than the file's size, to see the end without a second
    // buffer; a file that grows meanwhile makes the buffer grow.
    std::size_t capacity = static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0) + 1;
    out.data = std::make_unique_for_overwrite<char[]>(capacity);
    out.size = 0;
    for (;;) {
        if (out.size == capacity) {
            std::size_t bigger = capacity * 2;
            auto grown = std::make_unique_for_overwrite<char[]>(bigger);
            std::memcpy(grown.get(), out.data.get(), out.size);
            out.data = std::move(grown);
            capacity = bigger;
        }
        ssize_t n = ::read(file.fd, out.data.get() + out.size, capacity - out.size);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = os_error_text(errno);
            return false;
        }
        if (n == 0) break;
        out.size += static_cast<std::size_t>(n);
    }
    return true;
}

// The binary snapshot pulled from its file as decoding goes: the file is
// never held in memory whole, and each piece is decoded while it is still in
// the processor's cache.
class FileReader final : public SnapshotReader {
public:
    explicit FileReader(int fd) : fd_(fd) {}
    std::optional<std::size_t> read(unsigned char* out, std::size_t max) override {
        for (;;) {
            ssize_t n = ::read(fd_, out, max);
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno == EINTR) continue;
            errno_ = errno;
            return std::nullopt;
        }
    }
    // The errno of a failed read, else 0.
    int failure() const { return errno_; }

private:
    int fd_;
    int errno_ = 0;
};

enum class BinaryLoad { Decoded, Unreadable, Refused };

// Decodes the binary snapshot file. A regular file is decoded as it is read,
// its size as fstat gives it; anything else (or a file that reports no size)
// is read whole first, as it may not end where its size says.
BinaryLoad load_binary(std::optional<GraphArena>& decoded, std::string& error) {
    FdCloser file{::open(kBinaryPath, O_RDONLY | O_CLOEXEC)};
    struct stat st {};
    if (file.fd < 0 || ::fstat(file.fd, &st) != 0) {
        error = os_error_text(errno);
        return BinaryLoad::Unreadable;
    }
    if (!S_ISREG(st.st_mode) || st.st_size <= 0) {
        FileBytes bytes;
        if (!read_file(kBinaryPath, bytes, error)) return BinaryLoad::Unreadable;
        decoded = decode_binary_snapshot(bytes.view(), error);
    } else {
        FileReader reader(file.fd);
        decoded = decode_binary_snapshot(reader, static_cast<std::size_t>(st.st_size), error);
        if (!decoded && reader.failure() != 0) {
            error = os_error_text(reader.failure());
            return BinaryLoad::Unreadable;
        }
    }
    return decoded ? BinaryLoad::Decoded : BinaryLoad::Refused;
}

PyObject* snapshot_arena(PyObject*, PyObject*) {
    return run_guarded([]() -> PyObject* {
        {
            auto arena = read_arena();
            const GraphArena& graph = *arena;
            // Sized exactly, then filled: one allocation for the whole file.
            std::size_t size = binary_snapshot_size(graph);
            std::unique_ptr<unsigned char[]> buffer;
            try {
                buffer = std::make_unique_for_overwrite<unsigned char[]>(size);
            } catch (const std::bad_alloc&) {
                throw os_error("Serialization failed: cannot allocate " + std::to_string(size) + " bytes");
            }
            write_binary_snapshot(graph, buffer.get());

            // The JSON text is rendered on a second thread, and written to its
            // temporary file piece by piece, while the binary file is written
            // and synced; the disk works while the text is formatted, and the
            // text never sits in memory whole. The files are still put in
            // place binary first: the JSON file is renamed over its target
            // only once the binary one is complete, and a failure of the
            // binary one removes the JSON temporary file untouched. Its
            // failures are reported in the old order: binary, unrepresentable
            // text (a warning), JSON write. The future is declared after the
            // read hold, so every way out of this scope waits for the
            // rendering before the hold is released.
            AtomicFile binary(kBinaryPath);
            AtomicFile json(kJsonPath);
            if (!binary.open()) throw os_error("Binary file write failed: " + binary.error());
            const bool json_open = json.open();
            std::atomic<bool> stop{false};
            std::string json_error;
            auto render = [&] {
                return arena_to_json_pieces(graph, json_error, [&](std::string_view piece) {
                    return json_open && !stop.load(std::memory_order_relaxed) && json.write(piece.data(), piece.size());
                });
            };
            std::future<bool> rendering;
            try {
                rendering = std::async(std::launch::async, render);
            } catch (const std::system_error&) {
                // No thread to be had: render after the binary file instead.
            }

            if (!binary.write(buffer.get(), size) || !binary.commit()) {
                stop.store(true, std::memory_order_relaxed);
                if (rendering.valid()) rendering.wait();
                json.abandon();
                throw os_error("Binary file write failed: " + binary.error());
            }
            buffer.reset();

            const bool rendered = rendering.valid() ? rendering.get() : render();
            if (!json_error.empty()) {
                json.abandon();
                print_line("Warning: Failed to serialize arena to JSON: " + json_error);
            } else if (!rendered || !json.commit()) {
                throw os_error("JSON file write failed: " + json.error());
            }
        }
        return to_py_str(R"J({"msg":"Arena serialized to disk (dual format)","status":"success"})J");
    });
}

enum class LoadedFrom { Binary, Json, Nothing };

struct LoadOutcome {
    LoadedFrom from = LoadedFrom::Nothing;
    std::string failure;  // the OSError text when nothing was loaded
};

// Runs entirely under the write hold and reports failures as a value, so that
// the OSError is raised only once the hold is released (an exception
// unwinding through a write hold would poison it).
LoadOutcome load_under_lock() {
    auto arena = write_arena();
    std::string error;
    std::optional<GraphArena> decoded;
    LoadedFrom from = LoadedFrom::Json;
    switch (load_binary(decoded, error)) {
        case BinaryLoad::Decoded: from = LoadedFrom::Binary; break;
        case BinaryLoad::Unreadable: print_line("Binary snapshot not found, checking for JSON snapshot."); break;
        case BinaryLoad::Refused:
            print_line("Binary deserialization failed (schema mismatch or corruption): " + error +
                       ". Falling back to JSON...");
            break;
    }
    if (!decoded) {
        FileBytes text;
        if (!read_file(kJsonPath, text, error))
            return {LoadedFrom::Nothing, "File read failed for both binary and JSON: " + error};
        if (!valid_utf8(text.view()))
            return {LoadedFrom::Nothing, "File read failed for both binary and JSON: stream did not contain valid UTF-8"};
        decoded = decode_json_snapshot(text.view(), error);
        if (!decoded) return {LoadedFrom::Nothing, "JSON Deserialization failed: " + error};
    }
    // The restored texts go into a new lexical index while the old graph is
    // still held. Its memory is taken before the old graph's is given back,
    // so the allocator keeps that memory for the next load to reuse rather
    // than returning it and faulting fresh pages in again.
    BM25Index lexical;
    reindex_restored_arena(*decoded, lexical);
    // Only a complete, successful decode replaces the graph.
    *arena = std::move(*decoded);
    {
        auto index = write_index();  // lock order: arena, then index
        std::swap(*index, lexical);
    }
    return {from, {}};  // the old lexical index goes with `lexical`
}

PyObject* load_arena(PyObject*, PyObject*) {
    return run_guarded([]() -> PyObject* {
        LoadOutcome outcome = load_under_lock();
        switch (outcome.from) {
            case LoadedFrom::Binary:
                return to_py_str(R"J({"msg":"Arena loaded from binary disk","status":"success"})J");
            case LoadedFrom::Json:
                return to_py_str(R"J({"msg":"Arena hydrated from JSON fallback disk","status":"success"})J");
            case LoadedFrom::Nothing: break;
        }
        throw os_error(std::move(outcome.failure));
    });
}

const ExportedFunction kSnapshotFunctions[] = {
    {13, "snapshot_arena", "snapshot_arena()\n--\n\n", snapshot_arena, METH_NOARGS},
    {14, "load_arena", "load_arena()\n--\n\n", load_arena, METH_NOARGS},
};

}  // namespace

std::span<const ExportedFunction> snapshot_functions() { return kSnapshotFunctions; }

}  // namespace zelk_ffi
