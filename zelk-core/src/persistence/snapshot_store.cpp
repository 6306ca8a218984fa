#include "persistence/snapshot_store.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <utility>

#include "persistence/snapshot_binary.hpp"
#include "persistence/snapshot_common.hpp"
#include "persistence/snapshot_files.hpp"
#include "persistence/snapshot_json.hpp"

namespace zelk_core {

namespace {

std::string in_directory(const std::string& directory, const char* name) {
    if (directory.empty()) return name;
    std::string path = directory;
    if (path.back() != '/') path += '/';
    return path + name;
}

enum class BinaryLoad { Decoded, Unreadable, Refused };

// Decodes the binary snapshot file as it is read, never past the size it had
// when it was opened. Anything but a regular file counts as missing.
BinaryLoad load_binary(FileSystem& files, const std::string& path, std::optional<GraphArena>& decoded,
                       std::string& error) {
    std::unique_ptr<InputFile> file = files.input(path, error);
    if (!file) return BinaryLoad::Unreadable;
    decoded = decode_binary_snapshot(*file, file->size(), error);
    if (!decoded && file->failure() != 0) {
        error = os_error_text(file->failure());
        return BinaryLoad::Unreadable;
    }
    return decoded ? BinaryLoad::Decoded : BinaryLoad::Refused;
}

}  // namespace

SnapshotStore::SnapshotStore(const std::string& directory, FileSystem& files)
    : files_(&files),
      binary_path_(in_directory(directory, kBinarySnapshotName)),
      json_path_(in_directory(directory, kJsonSnapshotName)) {}

std::vector<std::string> SnapshotStore::save(const GraphArena& graph) const {
    std::vector<std::string> notices;
    // The binary file is encoded into one small buffer, written out each
    // time it fills: a save needs no room for the whole file, and the
    // buffer's pages stay warm instead of hundreds of megabytes being freshly
    // cleared by the kernel on every save. It is aligned as the local files'
    // direct writes want their memory, so that its pieces (whole buffers,
    // but for the body's last and the trailer) go to the disk as they are,
    // not gathered first.
    constexpr std::size_t kBinaryPiece = std::size_t{4} << 20;
    constexpr std::size_t kBinaryAlign = StagedFile::kDirectAlign;
    static_assert(kBinaryPiece % kBinaryAlign == 0);
    struct FreeAligned {
        void operator()(unsigned char* p) const { std::free(p); }
    };
    std::unique_ptr<unsigned char[], FreeAligned> buffer(
        static_cast<unsigned char*>(std::aligned_alloc(kBinaryAlign, kBinaryPiece)));
    if (!buffer)
        throw file_system_error("Serialization failed: cannot allocate " + std::to_string(kBinaryPiece) + " bytes");

    // Both files are written in two phases: each goes to its own temporary
    // file and is synced, and only when both are complete is the binary one
    // renamed over its target, then the JSON one. A failure before that
    // leaves both old files as they were, and a kill leaves the JSON file at
    // most one snapshot behind (the next save first finishes a save killed
    // between the renames).
    //
    // The JSON text is rendered on a second thread (and more when
    // scan_threads() allows), and written to its temporary file piece by
    // piece, while the binary file is written and synced; the disk works
    // while the text is formatted, and the text never sits in memory whole.
    // Once the binary file is done this thread takes over the JSON writes:
    // each piece is swapped into one of two hand-over buffers (its text is
    // not copied) and written here, so the rendering goes on meanwhile. Failures are reported in a
    // fixed order: binary, unrepresentable text (a notice), JSON write. The
    // future is declared after the files and the hand-over, so every way out
    // of this function waits for the rendering before they are dropped.
    finish_interrupted_save();
    const std::unique_ptr<OutputFile> binary_file = files_->output(binary_path_);
    const std::unique_ptr<OutputFile> json_file = files_->output(json_path_);
    OutputFile& binary = *binary_file;
    OutputFile& json = *json_file;
    if (!binary.open()) throw file_system_error("Binary file write failed: " + binary.error());
    const bool json_open = json.open();
    std::atomic<bool> stop{false};
    std::string json_error;

    struct HandOver {
        std::mutex m;
        std::condition_variable changed;
        std::array<std::string, 2> buffers;
        std::deque<std::size_t> queued;  // buffers holding text to write, oldest first
        std::size_t free_count = 2;
        bool writer_here = false;  // this thread writes the pieces from now on
        bool write_failed = false;
        bool rendering_done = false;
    } hand;
    auto sink = [&](std::string& piece) {
        if (!json_open || stop.load(std::memory_order_relaxed)) return false;
        std::unique_lock lock(hand.m);
        if (!hand.writer_here) {
            lock.unlock();
            return json.write(piece.data(), piece.size());
        }
        hand.changed.wait(lock, [&] { return hand.free_count > 0 || hand.write_failed; });
        if (hand.write_failed) return false;
        // The buffer not in the queue is free (there are two).
        const std::size_t b = hand.queued.empty() ? 0 : 1 - hand.queued.front();
        --hand.free_count;
        lock.unlock();
        std::swap(hand.buffers[b], piece);
        lock.lock();
        hand.queued.push_back(b);
        hand.changed.notify_all();
        return true;
    };
    auto render = [&] {
        struct Done {
            HandOver& hand;
            ~Done() {
                std::lock_guard lock(hand.m);
                hand.rendering_done = true;
                hand.changed.notify_all();
            }
        } done{hand};
        return arena_to_json_pieces(graph, json_error, sink);
    };
    std::future<bool> rendering;
    try {
        rendering = std::async(std::launch::async, render);
    } catch (const std::system_error&) {
        // No thread to be had: render after the binary file instead.
    }

    // Encoded while the JSON text is already being rendered.
    bool encoded = false;
    try {
        encoded = write_binary_snapshot(graph, {buffer.get(), kBinaryPiece},
                                        [&](const unsigned char* piece, std::size_t n) {
                                            return binary.write(piece, n);
                                        });
    } catch (const std::bad_alloc&) {  // the checksum's state
        stop.store(true, std::memory_order_relaxed);
        if (rendering.valid()) rendering.wait();
        throw file_system_error("Serialization failed: out of memory");
    }
    if (!encoded || !binary.sync()) {
        stop.store(true, std::memory_order_relaxed);
        if (rendering.valid()) rendering.wait();
        throw file_system_error("Binary file write failed: " + binary.error());
    }
    buffer.reset();

    if (rendering.valid()) {
        std::unique_lock lock(hand.m);
        hand.writer_here = true;
        for (;;) {
            hand.changed.wait(lock, [&] { return !hand.queued.empty() || hand.rendering_done; });
            if (hand.queued.empty()) break;
            const std::size_t b = hand.queued.front();
            lock.unlock();
            const bool ok = hand.write_failed || json.write(hand.buffers[b].data(), hand.buffers[b].size());
            lock.lock();
            if (!ok) hand.write_failed = true;
            hand.queued.pop_front();
            ++hand.free_count;
            hand.changed.notify_all();
        }
    }
    const bool rendered = (rendering.valid() ? rendering.get() : render()) && !hand.write_failed;
    if (!json_error.empty()) {
        // The JSON file keeps its old content; the binary one goes on.
        json.abandon();
        notices.push_back("Warning: Failed to serialize arena to JSON: " + json_error);
        OutputFile* const only[] = {&binary};
        std::size_t failed = 0;
        if (!files_->commit(only, failed)) throw file_system_error("Binary file write failed: " + binary.error());
    } else {
        if (!rendered || !json.sync()) throw file_system_error("JSON file write failed: " + json.error());
        OutputFile* const both[] = {&binary, &json};
        std::size_t failed = 0;
        if (!files_->commit(both, failed)) {
            if (failed == 0) throw file_system_error("Binary file write failed: " + binary.error());
            throw file_system_error("JSON file write failed: " + json.error());
        }
    }
    return notices;
}

void SnapshotStore::finish_interrupted_save() const noexcept {
    try {
        const std::unique_ptr<LeftoverFile> left = files_->leftover(json_path_);
        if (!left) return;
        FileBytes text, binary;
        std::string error;
        if (!read_whole(*left, text, error) || !files_->read_all(binary_path_, binary, error)) return;
        // The binary file was encoded from the very graph the JSON text was
        // rendered from, so the JSON text decoded and encoded again gives its
        // bytes exactly (trailer included).
        std::optional<GraphArena> arena = decode_json_snapshot(text.view(), error);
        if (!arena) return;
        text = FileBytes{};
        const std::vector<unsigned char> encoded = encode_binary_snapshot(*arena);
        if (encoded.size() == binary.size && std::memcmp(encoded.data(), binary.data.get(), binary.size) == 0)
            left->replace_target();
    } catch (...) {
        // Out of memory for the check: the leftover is removed as usual.
    }
}

GraphArena SnapshotStore::load(SnapshotSource& source, std::vector<std::string>& notices) const {
    std::string error;
    std::optional<GraphArena> decoded;
    source = SnapshotSource::Json;
    switch (load_binary(*files_, binary_path_, decoded, error)) {
        case BinaryLoad::Decoded: source = SnapshotSource::Binary; break;
        case BinaryLoad::Unreadable: notices.push_back("Binary snapshot not found, checking for JSON snapshot."); break;
        case BinaryLoad::Refused:
            notices.push_back("Binary deserialization failed (schema mismatch or corruption): " + error +
                              ". Falling back to JSON...");
            break;
    }
    if (decoded) return std::move(*decoded);
    auto refusal = [&](const std::string& message) {
        return file_system_error(message, files_->absent(binary_path_) && files_->absent(json_path_));
    };
    FileBytes text;
    if (!files_->read_all(json_path_, text, error))
        throw refusal("File read failed for both binary and JSON: " + error);
    if (!valid_utf8(text.view()))
        throw refusal("File read failed for both binary and JSON: stream did not contain valid UTF-8");
    decoded = decode_json_snapshot(text.view(), error);
    if (!decoded) throw refusal("JSON Deserialization failed: " + error);
    return std::move(*decoded);
}

}  // namespace zelk_core
