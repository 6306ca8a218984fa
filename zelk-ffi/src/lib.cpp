// Module initialisation, the function table and the shared structures.

#include <algorithm>
#include <cstring>
#include <tuple>
#include <deque>
#include <string>
#include <exception>
#include <memory>
#include <vector>

#include "call.hpp"
#include "declare.hpp"
#include "exports.hpp"
#include "shared_state.hpp"
#include "retrieval/vector_kernel.hpp"
#include "store.hpp"

namespace zelk_ffi {

namespace {
// Made on first use and never torn down. Every call holds the interpreter
// lock, which is what keeps two threads from making it at once.
SharedMemory* shared = nullptr;
}  // namespace

SharedMemory& shared_memory() {
    if (!shared) shared = new SharedMemory();
    return *shared;
}

SharedMemory& memory_of(PyObject* self) {
    if (SharedMemory* own = store_memory(self)) return *own;
    return shared_memory();
}

PyObject* panic_exception_type() {
    // Created once per process; it derives from BaseException so that
    // `except Exception` does not swallow a broken invariant.
    static PyObject* type = PyErr_NewExceptionWithDoc(
        "zelk_graph.PanicException", "A fatal error inside zelk_graph: a broken invariant or a poisoned lock.",
        PyExc_BaseException, nullptr);
    return type;
}

namespace {
// The store's refusals of a directory: OSError subclasses, so that callers
// who catch OSError catch them; the companion names them for its users.
PyObject* locked_error = nullptr;
PyObject* corrupt_journal_error = nullptr;
}  // namespace

void raise_refusal(const zelk_core::Refusal& e) {
    using Kind = zelk_core::Refusal::Kind;
    if (e.kind == Kind::InvalidArgument) {
        PyErr_SetString(PyExc_ValueError, e.what());
        return;
    }
    PyObject* type = e.kind == Kind::Locked           ? locked_error
                     : e.kind == Kind::CorruptJournal ? corrupt_journal_error
                                                      : PyExc_OSError;
    if (!type) type = PyExc_OSError;
    if (e.error_number == 0 && e.path.empty()) {
        PyErr_SetString(type, e.what());  // a snapshot's refusal, worded as ever
        return;
    }
    // OSError(errno, message, filename) makes the subclass the errno names
    // (PermissionError, FileNotFoundError, ...) for OSError itself.
    PyRef args(Py_BuildValue("(iss)", e.error_number, e.what(), e.path.c_str()));
    if (!args) return;
    if (e.error_number == 0) {
        args = PyRef(Py_BuildValue("(Oss)", Py_None, e.what(), e.path.c_str()));
        if (!args) return;
    }
    PyRef error(PyObject_Call(type, args.get(), nullptr));
    if (error) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
}

bool refuse_if_closed(const SharedMemory& memory) {
    if (!memory.closed) return false;
    PyErr_SetString(PyExc_ValueError, "the memory is closed");
    return true;
}

void raise_panic(const char* message) {
    PyObject* type = panic_exception_type();
    if (type) PyErr_SetString(type, message);
}

void settle_unwound_writes(SharedMemory& memory, bool state_intact) noexcept {
    memory.graph_lock.settle(state_intact);
    memory.lexical_lock.settle(state_intact);
}

const char* make_docstring(const char* name, std::span<const Param> params, const char* doc) {
    static std::deque<std::string> made;  // never shrinks: the method table points into it
    std::string text = name;
    text += '(';
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (i > 0) text += ", ";
        text += params[i].name;
        if (!params[i].has_default) continue;
        const bool none = params[i].type == ParamType::OptStr || params[i].type == ParamType::OptEmbedding;
        text += '=';
        text += none ? std::string("None") : std::to_string(params[i].int_default);
    }
    text += ")\n--\n\n";
    text += doc;
    return made.emplace_back(std::move(text)).c_str();
}

namespace {

// These two are called as often as a builtin. They use the plain fast-call
// convention (keywords are refused by the interpreter itself), which the
// interpreter's call specialisation reaches without a generic dispatch, and
// refuse positional arguments with the interpreter's own wording.
bool refuse_arguments(const char* name, Py_ssize_t nargs) {
    if (nargs == 0) return false;
    PyErr_Format(PyExc_TypeError, "zelk_graph.%s() takes no arguments (%zd given)", name, nargs);
    return true;
}

PyObject* memory_status(PyObject*, PyObject* const*, Py_ssize_t nargs) {
    if (refuse_arguments("memory_status", nargs)) return nullptr;
    // Made once and shared: the text never changes.
    static PyObject* text = PyUnicode_InternFromString("zelk-ffi: Natively bound zero-copy interface established.");
    Py_XINCREF(text);
    return text;
}

PyObject* is_node_synchronized(PyObject*, PyObject* const*, Py_ssize_t nargs) {
    if (refuse_arguments("is_node_synchronized", nargs)) return nullptr;
    Py_RETURN_TRUE;
}

constexpr auto kMemoryStatus = declare_without_arguments(1, "memory_status", memory_status)
                                   .with_doc("Dummy FFI mapping exporting to Python's Polars/PyTorch boundary.");
constexpr auto kIsNodeSynchronized = declare_without_arguments(10, "is_node_synchronized", is_node_synchronized)
        .with_doc(R"doc(Always `True`; touches no state.

Answer: `bool`)doc");

// Every family's entries, in registration order.
std::vector<ExportedFunction> function_table() {
    std::vector<ExportedFunction> table{exported<kMemoryStatus>(), exported<kIsNodeSynchronized>()};
    for (auto family : {snapshot_functions(), retrieval_functions(), node_functions(), record_functions(),
                        knowledge_functions(), activity_functions(), registry_functions()})
        table.insert(table.end(), family.begin(), family.end());
    std::sort(table.begin(), table.end(), [](const auto& a, const auto& b) { return a.order < b.order; });
    return table;
}

// The places in the order are written beside each declaration, one file per
// family: a place taken twice, skipped or past the end stops the import rather than
// registering the functions in an order nobody chose.
bool check_order(const std::vector<ExportedFunction>& table) {
    bool ok = table.size() == static_cast<std::size_t>(kExportedFunctionCount);
    for (std::size_t i = 0; ok && i < table.size(); ++i) ok = table[i].order == static_cast<int>(i) + 1;
    if (!ok)
        PyErr_Format(PyExc_SystemError, "zelk_graph: the function table must hold places 1 to %d, each once",
                     kExportedFunctionCount);
    return ok;
}

int populate_module(PyObject* module) {
    if (!PyModule_Check(module)) {
        PyErr_SetString(PyExc_TypeError, "zelk_graph must be initialised into a module object");
        return -1;
    }
    PyObject* panic = panic_exception_type();
    if (!panic) return -1;
    Py_INCREF(panic);
    if (PyModule_AddObject(module, "PanicException", panic) < 0) {
        Py_DECREF(panic);
        return -1;
    }
    for (auto [name, slot, doc] :
         {std::tuple{"zelk_graph._LockedError", &locked_error, "The memory directory is open elsewhere."},
          std::tuple{"zelk_graph._CorruptJournalError", &corrupt_journal_error,
                     "A journal is damaged before records that are intact."}}) {
        if (!*slot) *slot = PyErr_NewExceptionWithDoc(name, doc, PyExc_OSError, nullptr);
        if (!*slot) return -1;
        Py_INCREF(*slot);
        if (PyModule_AddObject(module, std::strchr(name, '.') + 1, *slot) < 0) {
            Py_DECREF(*slot);
            return -1;
        }
    }
    // PyMethodDef entries must outlive the function objects made from them.
    static std::vector<PyMethodDef>* defs = nullptr;
    static std::size_t exported_count = 0;
    if (!defs) {
        const std::vector<ExportedFunction> table = function_table();
        if (!check_order(table)) return -1;
        auto v = std::make_unique<std::vector<PyMethodDef>>();
        for (const auto& f : table) v->push_back(PyMethodDef{f.name, f.fn, f.flags, f.doc});
        exported_count = v->size();
        for (auto helpers : {snapshot_helpers(), retrieval_helpers(), companion_helpers()})
            for (const auto& f : helpers) v->push_back(PyMethodDef{f.name, f.fn, f.flags, f.doc});
        defs = v.release();
    }
    PyRef all(PyList_New(0));
    if (!all) return -1;
    PyRef module_name(PyModule_GetNameObject(module));
    if (!module_name) return -1;
    for (std::size_t i = 0; i < defs->size(); ++i) {
        PyMethodDef& def = (*defs)[i];
        PyRef fn(PyCFunction_NewEx(&def, module, module_name.get()));
        if (!fn) return -1;
        PyRef name(PyUnicode_FromString(def.ml_name));
        if (!name) return -1;
        if (i < exported_count && PyList_Append(all.get(), name.get()) < 0) return -1;
        if (PyObject_SetAttr(module, name.get(), fn.get()) < 0) return -1;
    }
    if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) return -1;
    {
        std::vector<ExportedFunction> everything = function_table();
        for (auto helpers : {snapshot_helpers(), retrieval_helpers(), companion_helpers()})
            everything.insert(everything.end(), helpers.begin(), helpers.end());
        if (add_store_type(module, everything) < 0) return -1;
    }
    if (PyModule_AddStringConstant(module, "__version__", ZELK_VERSION) < 0) return -1;
    // Which embedding kernel this CPU runs ("avx512", "avx2" or "scalar"):
    // benchmark runs record it beside their figures.
    if (PyModule_AddStringConstant(module, "_vector_kernel", zelk_core::kernel_level_name(zelk_core::best_kernel_level())) < 0) return -1;
    return 0;
}

// The import fails with MemoryError, never aborts, when the tables cannot
// be allocated.
int exec_module(PyObject* module) noexcept {
    try {
        return populate_module(module);
    } catch (const std::exception&) {
        if (!PyErr_Occurred()) PyErr_NoMemory();
        return -1;
    }
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "zelk_graph",
    "The formal python module instantiation. ",
    0,
    nullptr,
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace zelk_ffi

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_zelk_graph() {
    return PyModuleDef_Init(&zelk_ffi::kModule);
}
