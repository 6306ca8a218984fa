// Saving the whole graph to two files in the working directory and restoring
// it: a binary snapshot (the primary copy) and a JSON snapshot (the fallback).

#include <atomic>
#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "call.hpp"
#include "declare.hpp"
#include "exports.hpp"
#include "persistence/snapshot_binary.hpp"
#include "persistence/snapshot_common.hpp"
#include "persistence/snapshot_files.hpp"
#include "persistence/snapshot_json.hpp"
#include "shared_state.hpp"

namespace zelk_ffi {

using namespace zelk_core;

namespace {

constexpr const char* kBinaryPath = ".zelk_arena.bin";
constexpr const char* kJsonPath = ".zelk_arena.json";

DomainError os_error(std::string msg) { return DomainError{PyExc_OSError, std::move(msg)}; }

void print_line(const std::string& line) {
    std::fputs((line + "\n").c_str(), stderr);
    std::fflush(stderr);
}

enum class BinaryLoad { Decoded, Unreadable, Refused };

// Decodes the binary snapshot file as it is read, never past the size it had
// when it was opened. Anything but a regular file counts as missing.
BinaryLoad load_binary(std::optional<GraphArena>& decoded, std::string& error) {
    RegularFile file;
    if (!file.open(kBinaryPath, error)) return BinaryLoad::Unreadable;
    decoded = decode_binary_snapshot(file, file.size(), error);
    if (!decoded && file.failure() != 0) {
        error = os_error_text(file.failure());
        return BinaryLoad::Unreadable;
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

            // Both files are written in two phases: each goes to its own
            // temporary file and is synced, and only when both are complete
            // is the binary one renamed over its target, then the JSON one.
            // A failure before that leaves both old files as they were, and
            // a kill leaves the JSON file at most one snapshot behind (the
            // next save first finishes a save killed between the renames).
            //
            // The JSON text is rendered on a second thread, and written to
            // its temporary file piece by piece, while the binary file is
            // written and synced; the disk works while the text is formatted,
            // and the text never sits in memory whole. Failures are reported
            // in the old order: binary, unrepresentable text (a warning),
            // JSON write. The future is declared after the read hold and the
            // files, so every way out of this scope waits for the rendering
            // before the files are dropped and the hold is released.
            finish_interrupted_save(kBinaryPath, kJsonPath);
            StagedFile binary(kBinaryPath);
            StagedFile json(kJsonPath);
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

            if (!binary.write(buffer.get(), size) || !binary.sync()) {
                stop.store(true, std::memory_order_relaxed);
                if (rendering.valid()) rendering.wait();
                throw os_error("Binary file write failed: " + binary.error());
            }
            buffer.reset();

            const bool rendered = rendering.valid() ? rendering.get() : render();
            if (!json_error.empty()) {
                // The JSON file keeps its old content; the binary one goes on.
                json.abandon();
                print_line("Warning: Failed to serialize arena to JSON: " + json_error);
                StagedFile* const only[] = {&binary};
                std::size_t failed = 0;
                if (!commit_staged(only, failed)) throw os_error("Binary file write failed: " + binary.error());
            } else {
                if (!rendered || !json.sync()) throw os_error("JSON file write failed: " + json.error());
                StagedFile* const both[] = {&binary, &json};
                std::size_t failed = 0;
                if (!commit_staged(both, failed)) {
                    if (failed == 0) throw os_error("Binary file write failed: " + binary.error());
                    throw os_error("JSON file write failed: " + json.error());
                }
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
        if (!read_regular_file(kJsonPath, text, error))
            return {LoadedFrom::Nothing, "File read failed for both binary and JSON: " + error};
        if (!valid_utf8(text.view()))
            return {LoadedFrom::Nothing, "File read failed for both binary and JSON: stream did not contain valid UTF-8"};
        decoded = decode_json_snapshot(text.view(), error);
        if (!decoded) return {LoadedFrom::Nothing, "JSON Deserialization failed: " + error};
    }
    // Only a complete, successful decode replaces the graph, and the lexical
    // index is rebuilt from the restored texts with it.
    auto index = write_index();  // lock order: graph, then index
    shared_memory().memory.restore(std::move(*decoded));  // both parts held
    return {from, {}};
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

constexpr auto kSnapshotArena = declare_without_arguments(13, "snapshot_arena", snapshot_arena);
constexpr auto kLoadArena = declare_without_arguments(14, "load_arena", load_arena);

const ExportedFunction kSnapshotFunctions[] = {exported<kSnapshotArena>(), exported<kLoadArena>()};

}  // namespace

std::span<const ExportedFunction> snapshot_functions() { return kSnapshotFunctions; }

}  // namespace zelk_ffi
