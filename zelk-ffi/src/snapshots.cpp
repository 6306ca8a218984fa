// Saving the whole memory to its two snapshot files and restoring it: in the
// working directory for the exported pair, in a chosen directory for the
// companion package's private helpers. The answers are the core's
// (operations/snapshots.hpp); here the holds are taken, notices printed and
// refusals raised.

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "declare.hpp"
#include "exports.hpp"
#include "memory.hpp"
#include "operations/snapshots.hpp"
#include "shared_state.hpp"

namespace zelk_ffi {

using namespace zelk_core;

namespace {

void print_lines(const std::vector<std::string>& lines) {
    for (const auto& line : lines) std::fputs((line + "\n").c_str(), stderr);
    std::fflush(stderr);
}

std::vector<std::string> save_to(SharedMemory& memory, const SnapshotStore& store) {
    MemoryRead held(memory);
    return held->save(store);
}

// Loads under both write holds; the notices are the caller's to report, also
// when the load is refused. A refusal changed nothing, and is returned
// rather than thrown through the holds.
std::optional<Refusal> load_from(SharedMemory& memory, const SnapshotStore& store, SnapshotSource& source,
                                 std::vector<std::string>& notices) {
    MemoryWrite held(memory);
    try {
        source = held->load(store, notices);
    } catch (const Refusal& refusal) {
        return refusal;
    }
    return std::nullopt;
}

// These two work on the module's memory and the working directory only.
PyObject* snapshot_arena(PyObject*, PyObject*) {
    SharedMemory& memory = shared_memory();
    return run_guarded(memory, [&]() -> PyObject* {
        print_lines(save_to(memory, SnapshotStore("")));
        return to_python(arena_saved());
    });
}

PyObject* load_arena(PyObject*, PyObject*) {
    SharedMemory& memory = shared_memory();
    return run_guarded(memory, [&]() -> PyObject* {
        std::vector<std::string> notices;
        SnapshotSource source{};
        const std::optional<Refusal> refused = load_from(memory, SnapshotStore(""), source, notices);
        print_lines(notices);
        if (refused) throw *refused;
        return to_python(arena_loaded(source));
    });
}

constexpr auto kSnapshotArena = declare_without_arguments(13, "snapshot_arena", snapshot_arena)
        .with_doc(R"doc(Saves the whole graph to `.zelk_arena.bin` and `.zelk_arena.json` in the current directory.

Answer: `{"msg":"Arena serialized to disk (dual format)","status":"success"}`; `OSError`)doc");
constexpr auto kLoadArena = declare_without_arguments(14, "load_arena", load_arena)
        .with_doc(R"doc(Replaces the graph with the saved one.

Answer: `{"msg":"Arena loaded from binary disk","status":"success"}` or `{"msg":"Arena hydrated from JSON fallback disk","status":"success"}`; `OSError`)doc");

// --- the companion's helpers: a directory of the caller's choosing -------------

struct DirectoryArgs {
    std::string_view directory;
};

// A path the operating system can take: no NUL inside.
std::string directory_path(std::string_view directory) {
    if (directory.find('\0') != std::string_view::npos) throw invalid_argument("directory must not contain NUL");
    return std::string(directory);
}

// OSError(None, message, directory): the message says what failed, the
// filename where.
PyObject* raise_os_error(const char* message, const std::string& directory) {
    PyRef error(PyObject_CallFunction(PyExc_OSError, "Oss", Py_None, message, directory.c_str()));
    if (error) PyErr_SetObject(PyExc_OSError, error.get());
    return nullptr;
}

PyObject* save_snapshot(SharedMemory& memory, const DirectoryArgs& args) {
    const std::string directory = directory_path(args.directory);
    std::vector<std::string> notices;
    try {
        notices = save_to(memory, SnapshotStore(directory));
    } catch (const Refusal& refusal) {
        return raise_os_error(refusal.what(), directory);
    }
    return to_python(snapshot_saved(notices));
}

PyObject* load_snapshot(SharedMemory& memory, const DirectoryArgs& args) {
    const std::string directory = directory_path(args.directory);
    std::vector<std::string> notices;
    SnapshotSource source{};
    if (const std::optional<Refusal> refused = load_from(memory, SnapshotStore(directory), source, notices)) {
        if (refused->missing) {
            errno = ENOENT;
            return PyErr_SetFromErrnoWithFilename(PyExc_OSError, directory.c_str());  // FileNotFoundError
        }
        return raise_os_error(refused->what(), directory);
    }
    return to_python(snapshot_loaded(source, notices));
}

constexpr auto kSaveSnapshot = declare(1, "_save_snapshot", save_snapshot, ZELK_ARG(DirectoryArgs, directory));
constexpr auto kLoadSnapshot = declare(2, "_load_snapshot", load_snapshot, ZELK_ARG(DirectoryArgs, directory));

const ExportedFunction kSnapshotFunctions[] = {exported<kSnapshotArena>(), exported<kLoadArena>()};

}  // namespace

std::span<const ExportedFunction> snapshot_functions() { return kSnapshotFunctions; }

std::vector<ExportedFunction> snapshot_helpers() { return {exported<kSaveSnapshot>(), exported<kLoadSnapshot>()}; }

}  // namespace zelk_ffi
