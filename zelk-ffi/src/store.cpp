// The native store type: `zelk_graph._Store(directory=None, durability="sync",
// recover="refuse", create=True)`, a memory of its own whose methods are the
// module's functions (less the two that save to and load from the working
// directory) and the helpers, working on it; plus checkpoint(), close() and
// two reports. The module's functions never see a store's memory, nor a
// store theirs.

#include "store.hpp"

#include <memory>
#include <string>
#include <vector>

#include "call.hpp"
#include "exports.hpp"
#include "json/json_writer.hpp"
#include "operation_call.hpp"
#include "persistence/durable_directory.hpp"

namespace zelk_ffi {

using namespace zelk_core;

namespace {

// A Python type whose objects each own a memory apart from the module's, optionally kept in a
// durable directory whose journal hears of every change. store_new checks every argument before
// allocating, then opens the directory under a write hold so the replayed contents land before any
// call can read them. close() and deallocation share close_state, which detaches and closes the
// directory and then drops it, so a store closed once is not closed again. add_store_type builds
// the type once from the exported functions plus the store's own four methods, and store_memory
// lets those functions find a store's memory by an exact type check.
struct StoreState {
    SharedMemory shared;
    std::unique_ptr<DurableDirectory> directory;
    RecoveryReport recovery;
};

// The state is heap-owned by the object and deleted in store_dealloc; it stays null if allocating
// it fails, which is why dealloc checks it.
struct StoreObject {
    PyObject_HEAD
    StoreState* state;
};

// Null until add_store_type has run, so store_memory answers null for every object before then.
PyTypeObject* store_type = nullptr;

// An unchecked cast: only valid for objects of store_type.
StoreState* state_of(PyObject* self) { return reinterpret_cast<StoreObject*>(self)->state; }

// Matching is exact, so "Sync" is refused; on an unknown word `out` is left as it was and false is
// returned.
bool parse_durability(const char* text, Durability& out) {
    const std::string_view t(text);
    if (t == "sync") out = Durability::Sync;
    else if (t == "batch") out = Durability::Batch;
    else if (t == "off") out = Durability::Off;
    else return false;
    return true;
}

PyObject* store_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const char* names[] = {"directory", "durability", "recover", "create", nullptr};
    PyObject* directory = Py_None;
    const char* durability = "sync";
    const char* recover = "refuse";
    int create = 1;
    // Every argument is optional: directory any object, durability and recover strings, create
    // taken by truthiness ("p").
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|Ossp:_Store", const_cast<char**>(names), &directory,
                                     &durability, &recover, &create))
        return nullptr;
    OpenOptions options;
    if (!parse_durability(durability, options.durability)) {
        PyErr_Format(PyExc_ValueError, "durability must be \"sync\", \"batch\" or \"off\", not \"%s\"", durability);
        return nullptr;
    }
    const std::string_view how(recover);
    if (how != "refuse" && how != "truncate") {
        PyErr_Format(PyExc_ValueError, "recover must be \"refuse\" or \"truncate\", not \"%s\"", recover);
        return nullptr;
    }
    // Any text other than the two checked above has already been refused, so false here means
    // "refuse".
    options.truncate_damage = how == "truncate";
    options.create = create != 0;
    std::string path;
    if (directory != Py_None) {
        // Converted before anything is opened; the path is copied out of the
        // object, which may be any os.PathLike.
        PyObject* converted = nullptr;
        if (!PyUnicode_FSConverter(directory, &converted)) return nullptr;
        PyRef bytes(converted);
        path.assign(PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
        if (path.find('\0') != std::string::npos) {
            PyErr_SetString(PyExc_ValueError, "directory must not contain NUL");
            return nullptr;
        }
    }
    // tp_alloc zero-fills, so `state` reads null until it is set below; if anything fails from
    // here on, PyRef drops the object and store_dealloc runs.
    PyRef self(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    auto* state = new (std::nothrow) StoreState();
    if (!state) return PyErr_NoMemory();
    reinterpret_cast<StoreObject*>(self.get())->state = state;
    // No directory given (None, or a path that converts to empty): a store in memory only, with
    // shared.directory left null.
    if (path.empty()) return self.release();
    // If open throws, state->directory stays null, run_guarded's null is returned and the dropped
    // object's dealloc finds nothing to close.
    PyObject* done = run_guarded(state->shared, [&]() -> PyObject* {
        MemoryWrite memory(state->shared);
        state->directory = DurableDirectory::open(path, *memory, options, state->recovery);
        // Set only after open returns, so the journal is not told of the replay that filled the
        // memory.
        state->shared.directory = state->directory.get();
        return Py_NewRef(Py_None);
    });
    if (!done) return nullptr;
    Py_DECREF(done);
    return self.release();
}

// Returns at once with no directory (memory only or already closed), so close() then dealloc
// closes only once; the pointer is cleared under the write hold before the directory closes.
void close_state(StoreState* state) {
    if (!state->directory) return;
    MemoryWrite memory(state->shared);
    state->shared.directory = nullptr;
    state->directory->close(*memory);
    state->directory.reset();
}

void store_dealloc(PyObject* self) {
    StoreState* state = state_of(self);
    if (state) {
        // A store dropped without close() still syncs what it was told and
        // releases its directory; a failure here has no caller to go to.
        try {
            close_state(state);
        } catch (...) {
        }
        delete state;
    }
    // A heap type: each instance holds a reference to its type, dropped only after the object's
    // memory is freed.
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

// close(): syncs the journal, releases the directory; later calls refuse.
PyObject* store_close(PyObject* self, PyObject*) {
    StoreState* state = state_of(self);
    return run_guarded(state->shared, [&]() -> PyObject* {
        // Set before close_state, so the store refuses later calls even if closing throws.
        state->shared.closed = true;
        close_state(state);
        Py_RETURN_NONE;
    });
}

// checkpoint(): the snapshot pair written, the journal retired up to it.
PyObject* store_checkpoint(PyObject* self, PyObject*) {
    StoreState* state = state_of(self);
    return run_guarded(state->shared, [&]() -> PyObject* {
        // A closed store's directory is already gone, so this check comes first to give the closed
        // message rather than the no-directory one.
        if (state->shared.closed) throw invalid_argument("the memory is closed");
        if (!state->directory) throw invalid_argument("a memory without a directory has nothing to checkpoint");
        std::vector<std::string> notices;
        {
            MemoryWrite memory(state->shared);
            notices = state->directory->checkpoint(*memory);
        }
        JsonWriter w;
        w.begin_object().key("notices").begin_array();
        for (const auto& n : notices) w.string(n);
        w.end_array().member("status", "success").end_object();
        return to_python(w.take());
    });
}

// _recovery(): what opening the directory found, as JSON.
PyObject* store_recovery(PyObject* self, PyObject*) {
    StoreState* state = state_of(self);
    return run_guarded(state->shared, [&]() -> PyObject* {
        JsonWriter w;
        w.begin_object()
            .key("bytes_dropped")
            .uint64(state->recovery.bytes_dropped)
            .key("records_replayed")
            .uint64(state->recovery.records_replayed)
            .key("warnings")
            .begin_array();
        for (const auto& n : state->recovery.warnings) w.string(n);
        w.end_array().end_object();
        return to_python(w.take());
    });
}

// _journal_stats(): the journal's file, size, generation and level, as JSON.
PyObject* store_journal_stats(PyObject* self, PyObject*) {
    StoreState* state = state_of(self);
    return run_guarded(state->shared, [&]() -> PyObject* {
        JsonWriter w;
        w.begin_object();
        // With no directory (memory only or closed), every field is null or zero.
        const DurableDirectory* d = state->directory.get();
        const Journal* j = d ? d->journal() : nullptr;
        w.key("directory").opt_string(d ? std::optional<std::string_view>(d->directory()) : std::nullopt);
        w.key("generation").uint64(d ? d->generation() : 0);
        w.key("journal").opt_string(j ? std::optional<std::string_view>(j->path()) : std::nullopt);
        w.key("journal_bytes").uint64(j ? j->file_bytes() : 0);
        w.key("position").uint64(j ? j->position() : 0);
        w.end_object();
        return to_python(w.take());
    });
}

// The two functions that work on the working directory's files belong to
// the module alone.
bool module_only(const char* name) {
    // Exact name match against the two working-directory functions of snapshots.cpp.
    const std::string_view n(name);
    return n == "snapshot_arena" || n == "load_arena";
}

}  // namespace

// The type must be store_type itself, so the module object, or anything else, gives null.
SharedMemory* store_memory(PyObject* self) noexcept {
    if (!store_type || Py_TYPE(self) != store_type) return nullptr;
    return &state_of(self)->shared;
}

int add_store_type(PyObject* module, const std::vector<ExportedFunction>& functions) {
    if (!store_type) {
        // Built only on the first call; later calls, for another module, just add the same type
        // again.
        static std::vector<PyMethodDef>* methods = nullptr;  // the type points into it for good
        auto defs = std::make_unique<std::vector<PyMethodDef>>();
        for (const auto& f : functions)
            if (!module_only(f.name)) defs->push_back(PyMethodDef{f.name, f.fn, f.flags, f.doc});
        defs->push_back(PyMethodDef{"checkpoint", store_checkpoint, METH_NOARGS,
                                    "Writes the snapshot pair and retires the journal up to it."});
        defs->push_back(PyMethodDef{"close", store_close, METH_NOARGS,
                                    "Syncs the journal and releases the directory; later calls are refused."});
        defs->push_back(PyMethodDef{"_recovery", store_recovery, METH_NOARGS, "What opening the directory found."});
        defs->push_back(PyMethodDef{"_journal_stats", store_journal_stats, METH_NOARGS, "The journal's state."});
        // The all-null entry ends the method table.
        defs->push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
        methods = defs.release();
        PyType_Slot slots[] = {
            {Py_tp_new, reinterpret_cast<void*>(store_new)},
            {Py_tp_dealloc, reinterpret_cast<void*>(store_dealloc)},
            {Py_tp_methods, methods->data()},
            {Py_tp_doc, const_cast<char*>("A memory of its own, kept in a directory or in memory only.")},
            {0, nullptr},
        };
        // Only Py_TPFLAGS_DEFAULT, so the type cannot be subclassed; each instance is the header
        // plus the state pointer.
        PyType_Spec spec = {"zelk_graph._Store", sizeof(StoreObject), 0, Py_TPFLAGS_DEFAULT, slots};
        store_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
        if (!store_type) return -1;
    }
    // PyModule_AddObject takes the reference only on success, so it is added first and given back
    // on failure; store_type keeps its own.
    Py_INCREF(store_type);
    if (PyModule_AddObject(module, "_Store", reinterpret_cast<PyObject*>(store_type)) < 0) {
        Py_DECREF(store_type);
        return -1;
    }
    return 0;
}

}  // namespace zelk_ffi
