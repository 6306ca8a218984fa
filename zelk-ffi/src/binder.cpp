#include "binder.hpp"

#include "graph/node.hpp"

#include <cmath>
#include <cstring>
#include <exception>
#include <string>

namespace zelk_ffi {

namespace {

std::string fn_prefix(const Signature& sig) { return std::string(sig.function) + "()"; }

// 'a', 'b', and 'c'
std::string name_list(const std::vector<const char*>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += (names.size() == 2) ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += '\'';
        out += names[i];
        out += '\'';
    }
    return out;
}

const char* short_type_name(PyObject* o) {
    const char* name = Py_TYPE(o)->tp_name;
    const char* dot = std::strrchr(name, '.');
    return dot ? dot + 1 : name;
}

bool type_error(const Param& p, PyObject* o, const char* expected) {
    if (o == Py_None)
        PyErr_Format(PyExc_TypeError, "argument '%s': 'None' is not an instance of '%s'", p.name, expected);
    else
        PyErr_Format(PyExc_TypeError, "argument '%s': '%s' object is not an instance of '%s'", p.name,
                     short_type_name(o), expected);
    return false;
}

bool convert_str(const Param& p, PyObject* o, std::string_view& out) {
    if (!PyUnicode_Check(o)) return type_error(p, o, "str");
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(o, &n);  // lone surrogates raise UnicodeEncodeError
    if (!s) return false;
    out = std::string_view(s, static_cast<std::size_t>(n));  // views the argument's own UTF-8 buffer
    return true;
}

// An integer argument as a Python int (new reference), or null with an error.
PyRef as_int(const Param& p, PyObject* o) {
    if (PyLong_Check(o)) {
        Py_INCREF(o);
        return PyRef(o);
    }
    if (!PyFloat_Check(o) && PyIndex_Check(o)) return PyRef(PyNumber_Index(o));
    type_error(p, o, "int");
    return PyRef();
}

bool convert_u8(const Param& p, PyObject* o, std::uint8_t& out) {
    PyRef v = as_int(p, o);
    if (!v) return false;
    int overflow = 0;
    long n = PyLong_AsLongAndOverflow(v.get(), &overflow);
    if (n == -1 && PyErr_Occurred()) return false;
    if (overflow != 0 || n < 0 || n > 255) {
        PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
        return false;
    }
    out = static_cast<std::uint8_t>(n);
    return true;
}

bool convert_u64(const Param& p, PyObject* o, std::uint64_t& out) {
    PyRef v = as_int(p, o);
    if (!v) return false;
    unsigned long long n = PyLong_AsUnsignedLongLong(v.get());
    if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    out = n;
    return true;
}

bool convert_i64(const Param& p, PyObject* o, std::int64_t& out) {
    PyRef v = as_int(p, o);
    if (!v) return false;
    long long n = PyLong_AsLongLong(v.get());
    if (n == -1 && PyErr_Occurred()) return false;
    out = n;
    return true;
}

// float, int, or a number type that converts itself to float (numpy scalars).
bool number_value(const Param& p, PyObject* o, double& out) {
    if (PyFloat_Check(o)) {
        out = PyFloat_AS_DOUBLE(o);
        return true;
    }
    if (PyLong_Check(o)) {
        out = PyLong_AsDouble(o);
        return !(out == -1.0 && PyErr_Occurred());
    }
    if (!PyUnicode_Check(o) && Py_TYPE(o)->tp_as_number && Py_TYPE(o)->tp_as_number->nb_float) {
        out = PyFloat_AsDouble(o);
        return !(out == -1.0 && PyErr_Occurred());
    }
    return type_error(p, o, "float");
}

// The largest number of values an embedding argument may claim: past it the
// 32-bit copy could not be sized, so the claim is refused as Python refuses a
// list it cannot hold, with MemoryError, before anything is reserved.
constexpr std::size_t kMaxEmbeddingValues = static_cast<std::size_t>(PY_SSIZE_T_MAX) / sizeof(float);

bool reserve_values(std::vector<float>& v, Py_ssize_t n) {
    if (n < 0 || static_cast<std::size_t>(n) > kMaxEmbeddingValues) {
        PyErr_NoMemory();
        return false;
    }
    try {
        v.reserve(static_cast<std::size_t>(n));
    } catch (const std::exception&) {  // bad_alloc, or a length past the vector's own limit
        PyErr_NoMemory();
        return false;
    }
    return true;
}

// Releases a buffer view on every path.
struct BufferView {
    Py_buffer view{};
    bool held = false;
    ~BufferView() {
        if (held) PyBuffer_Release(&view);
    }
};

enum class BufferResult { NotUsable, Converted, Failed };

// A contiguous one-dimensional buffer of float32 or float64 (numpy arrays)
// converts without visiting Python objects. NotUsable when the object offers
// no such buffer (nothing is set then); Failed with a Python error set.
BufferResult embedding_from_buffer(PyObject* o, std::vector<float>& v) {
    if (!PyObject_CheckBuffer(o)) return BufferResult::NotUsable;
    BufferView b;
    if (PyObject_GetBuffer(o, &b.view, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) != 0) {
        PyErr_Clear();
        return BufferResult::NotUsable;
    }
    b.held = true;
    const Py_buffer& view = b.view;
    if (view.ndim != 1 || !view.format || view.format[1] != '\0') return BufferResult::NotUsable;
    const Py_ssize_t n = view.shape ? view.shape[0] : 0;
    const bool f32 = view.format[0] == 'f' && view.itemsize == 4;
    const bool f64 = view.format[0] == 'd' && view.itemsize == 8;
    if (!f32 && !f64) return BufferResult::NotUsable;
    if (!reserve_values(v, n)) return BufferResult::Failed;
    v.resize(static_cast<std::size_t>(n));  // within the reserved capacity: cannot fail
    if (f32) {
        std::memcpy(v.data(), view.buf, static_cast<std::size_t>(n) * sizeof(float));
    } else {
        const double* d = static_cast<const double*>(view.buf);
        for (Py_ssize_t i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = static_cast<float>(d[i]);
    }
    return BufferResult::Converted;
}

// Converting an item may call back into Python (`__float__`, `__index__`),
// which can change the sequence being read: every item is read through a
// reference of our own, never through a pointer into the sequence's storage.
bool embedding_from_sequence(const Param& p, PyObject* o, std::vector<float>& v) {
    if (PyList_Check(o) || PyTuple_Check(o)) {
        // A tuple of our own holds every item, whatever the callbacks do to a list.
        PyRef items(PyList_Check(o) ? PyList_AsTuple(o) : Py_NewRef(o));
        if (!items) return false;
        const Py_ssize_t n = PyTuple_GET_SIZE(items.get());
        if (!reserve_values(v, n)) return false;
        for (Py_ssize_t i = 0; i < n; ++i) {
            double d;
            if (!number_value(p, PyTuple_GET_ITEM(items.get(), i), d)) return false;
            v.push_back(static_cast<float>(d));  // within the reserved capacity
        }
        return true;
    }
    const Py_ssize_t n = PySequence_Size(o);
    if (n < 0) return false;
    if (!reserve_values(v, n)) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyRef item(PySequence_GetItem(o, i));
        if (!item) return false;
        double d;
        if (!number_value(p, item.get(), d)) return false;
        v.push_back(static_cast<float>(d));  // within the reserved capacity
    }
    return true;
}

bool convert_embedding(const Param& p, PyObject* o, std::vector<float>& out) {
    if (PyUnicode_Check(o)) {
        PyErr_Format(PyExc_TypeError, "argument '%s': Can't extract `str` to `Vec`", p.name);
        return false;
    }
    std::vector<float> v;
    switch (embedding_from_buffer(o, v)) {
        case BufferResult::Converted: out = std::move(v); return true;
        case BufferResult::Failed: return false;
        case BufferResult::NotUsable: break;
    }
    if (!PySequence_Check(o)) return type_error(p, o, "Sequence");
    if (!embedding_from_sequence(p, o, v)) return false;
    out = std::move(v);
    return true;
}

constexpr const char* kEmbeddingLengthMessage = "Embedding must be exactly 768 dimensions.";
constexpr const char* kEmbeddingValuesMessage = "Embedding values must be finite numbers.";

// Only the values a function uses are checked; a NaN or an infinity would
// make every score it touches meaningless, and a stored one would make a
// JSON snapshot that cannot be read back.
bool check_embedding(const std::vector<float>& v, bool at_least) {
    const bool length_ok = at_least ? v.size() >= zelk_core::kEmbeddingDims : v.size() == zelk_core::kEmbeddingDims;
    if (!length_ok) {
        PyErr_SetString(PyExc_ValueError, kEmbeddingLengthMessage);
        return false;
    }
    for (std::size_t i = 0; i < zelk_core::kEmbeddingDims; ++i)
        if (!std::isfinite(v[i])) {
            PyErr_SetString(PyExc_ValueError, kEmbeddingValuesMessage);
            return false;
        }
    return true;
}

bool bind_to_slots(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** slots) {
    const std::size_t nparams = sig.params.size();
    std::size_t required = 0;
    for (const auto& p : sig.params)
        if (!p.has_default) ++required;

    if (static_cast<std::size_t>(nargs) > nparams) {
        const char* verb = nargs == 1 ? "was" : "were";
        if (required == nparams)
            PyErr_Format(PyExc_TypeError, "%s takes %zu positional arguments but %zd %s given", fn_prefix(sig).c_str(),
                         nparams, nargs, verb);
        else
            PyErr_Format(PyExc_TypeError, "%s takes from %zu to %zu positional arguments but %zd %s given",
                         fn_prefix(sig).c_str(), required, nparams, nargs, verb);
        return false;
    }

    for (std::size_t i = 0; i < nparams; ++i) slots[i] = static_cast<Py_ssize_t>(i) < nargs ? args[i] : nullptr;

    if (kwnames) {
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* name = PyTuple_GET_ITEM(kwnames, k);
            std::size_t idx = nparams;
            for (std::size_t i = 0; i < nparams; ++i)
                if (PyUnicode_CompareWithASCIIString(name, sig.params[i].name) == 0) {
                    idx = i;
                    break;
                }
            if (idx == nparams) {
                PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'", fn_prefix(sig).c_str(), name);
                return false;
            }
            if (slots[idx]) {
                PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", fn_prefix(sig).c_str(),
                             sig.params[idx].name);
                return false;
            }
            slots[idx] = args[nargs + k];
        }
    }

    std::vector<const char*> missing;
    for (std::size_t i = 0; i < nparams; ++i)
        if (!slots[i] && !sig.params[i].has_default) missing.push_back(sig.params[i].name);
    if (!missing.empty()) {
        PyErr_Format(PyExc_TypeError, "%s missing %zu required positional %s: %s", fn_prefix(sig).c_str(),
                     missing.size(), missing.size() == 1 ? "argument" : "arguments", name_list(missing).c_str());
        return false;
    }
    return true;
}

}  // namespace

bool bind_slots(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                PyObject** slots) noexcept {
    try {
        return bind_to_slots(sig, args, nargs, kwnames, slots);
    } catch (const std::exception&) {  // the messages' own strings failed to allocate
        if (!PyErr_Occurred()) PyErr_NoMemory();
        return false;
    }
}

bool convert_arg(const Param& p, PyObject* o, std::string_view& out) noexcept { return convert_str(p, o, out); }

bool convert_arg(const Param& p, PyObject* o, std::optional<std::string_view>& out) noexcept {
    if (o == Py_None) return true;  // left absent
    std::string_view s;
    if (!convert_str(p, o, s)) return false;
    out = s;
    return true;
}

bool convert_arg(const Param& p, PyObject* o, std::uint8_t& out) noexcept { return convert_u8(p, o, out); }
bool convert_arg(const Param& p, PyObject* o, std::uint64_t& out) noexcept { return convert_u64(p, o, out); }
bool convert_arg(const Param& p, PyObject* o, std::int64_t& out) noexcept { return convert_i64(p, o, out); }
bool convert_arg(const Param& p, PyObject* o, double& out) noexcept { return number_value(p, o, out); }

bool convert_arg(const Param& p, PyObject* o, EmbeddingArg& out) noexcept {
    return convert_embedding(p, o, out.storage);
}

bool convert_arg(const Param& p, PyObject* o, std::optional<EmbeddingArg>& out) noexcept {
    if (o == Py_None) return true;  // left absent
    EmbeddingArg e;
    if (!convert_embedding(p, o, e.storage)) return false;
    out = std::move(e);
    return true;
}

bool convert_arg(const Param& p, PyObject* o, QueryEmbeddingArg& out) noexcept {
    return convert_embedding(p, o, out.storage);
}

bool check_arg(const EmbeddingArg& arg) noexcept { return check_embedding(arg.storage, false); }

bool check_arg(const std::optional<EmbeddingArg>& arg) noexcept {
    return !arg || check_embedding(arg->storage, false);  // an optional one left out has nothing to check
}

bool check_arg(const QueryEmbeddingArg& arg) noexcept { return check_embedding(arg.storage, true); }

}  // namespace zelk_ffi
