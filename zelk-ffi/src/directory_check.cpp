// `_check_directory(directory)`: reads every file of a memory's directory and
// answers what is wrong with each, as JSON. It takes a shared hold on the
// directory's lock file for as long as it reads, so a directory that an owner
// has open is refused (the owner may be half-way through a checkpoint), and
// no owner opens it meanwhile. The interpreter lock is let go while the files
// are read, which may take a while for a large memory.

#include "directory_check.hpp"

#include <cerrno>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "declare.hpp"
#include "json/json_writer.hpp"
#include "persistence/directory_check.hpp"
#include "persistence/durable_directory.hpp"
#include "persistence/snapshot_files.hpp"

namespace zelk_ffi {

using namespace zelk_core;

namespace {

struct CheckDirectoryArgs {
    std::string_view directory;
};

std::string render(const DirectoryCheck& found) {
    JsonWriter w;
    w.begin_object().key("files").begin_array();
    for (const auto& f : found.files) {
        w.begin_object().key("bytes").uint64(f.bytes).member("file", f.file).key("records");
        if (f.records) w.uint64(*f.records);
        else w.null();
        w.member("role", f.role).key("room").uint64(f.room).key("sound").boolean(f.sound).end_object();
    }
    w.end_array().key("generation");
    if (found.generation) w.uint64(*found.generation);
    else w.null();
    w.key("notes").begin_array();
    for (const auto& n : found.notes) w.string(n);
    w.end_array().key("problems").begin_array();
    for (const auto& p : found.problems) {
        w.begin_object().member("file", p.file).key("offset");
        if (p.offset) w.uint64(*p.offset);
        else w.null();
        w.member("what", p.what).end_object();
    }
    w.end_array().member("status", "success").end_object();
    return w.take();
}

PyObject* check_directory_files(SharedMemory&, const CheckDirectoryArgs& args) {
    if (args.directory.find('\0') != std::string_view::npos) throw invalid_argument("directory must not contain NUL");
    const std::string directory(args.directory);
    int err = 0;
    long holder = 0;
    bool held = false;
    DirectoryCheck found;
    std::exception_ptr failure;
    // Nothing in here touches a Python object; whatever it throws is taken
    // across the interpreter lock's return as a value.
    Py_BEGIN_ALLOW_THREADS
    try {
        const std::unique_ptr<ReadingHold> hold = hold_for_reading(directory, err, holder);
        held = hold != nullptr;
        if (held) found = check_directory(directory);
    } catch (...) {
        failure = std::current_exception();
    }
    Py_END_ALLOW_THREADS
    if (failure) std::rethrow_exception(failure);
    if (!held) {
        if (err == EWOULDBLOCK) throw locked_elsewhere(directory, holder, err);
        throw os_failure("Reading the lock file failed: " + os_error_text(err) + " (" + directory + ")", err,
                         directory);
    }
    return to_python(render(found));
}

constexpr auto kCheckDirectory =
    declare(9, "_check_directory", check_directory_files, ZELK_ARG(CheckDirectoryArgs, directory))
        .with_doc("Checks a memory's directory as it lies on disk, changing nothing; refused while it is open.");

}  // namespace

std::vector<ExportedFunction> directory_check_helpers() { return {exported<kCheckDirectory>()}; }

}  // namespace zelk_ffi
