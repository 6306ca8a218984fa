#pragma once
// Binds a call's positional and keyword arguments to a function's parameters
// and converts them, before any lock is taken. On failure the Python exception
// is set and nothing has been touched.

#include "py_ref.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace zelk_ffi {

enum class ParamType : std::uint8_t {
    Str,           // str
    OptStr,        // str or None (None: absent)
    U8,            // int, 0..255
    U64,           // int, unsigned 64-bit
    I64,           // int, signed 64-bit
    F64,             // float or int
    Embedding,       // sequence of numbers, not str: exactly 768 finite 32-bit values
    OptEmbedding,    // the same, or None
    QueryEmbedding,  // sequence of numbers, not str: at least 768, of which the first 768 are used and finite
};

struct Param {
    const char* name;
    ParamType type;
    bool has_default = false;
    long long int_default = 0;  // for integer parameters with a default; others default to None
};

struct Signature {
    const char* function;
    std::span<const Param> params;
};

struct ArgValue {
    std::optional<std::string_view> str;  // views the argument's own UTF-8 buffer
    std::uint64_t u64 = 0;
    std::int64_t i64 = 0;
    double f64 = 0.0;
    std::optional<std::vector<float>> embedding;
};

// Fills out[0 .. params.size()): binds, converts every argument, then checks
// the embeddings' lengths and values. Returns false with a Python exception
// set; never throws.
bool bind_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    ArgValue* out) noexcept;

// The common call of a function that takes only strings: every argument
// given by position and each an ASCII str, whose UTF-8 text is its own data.
// Binding it needs no look-up and no conversion. Returns false, touching
// nothing, for any other call; bind_arguments then handles it.
template <std::size_t N>
inline bool bind_ascii_strings(const Param (&params)[N], PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                               ArgValue* out) {
    if (kwnames != nullptr || nargs != static_cast<Py_ssize_t>(N)) return false;
    for (std::size_t i = 0; i < N; ++i) {
        if (params[i].type != ParamType::Str && params[i].type != ParamType::OptStr) return false;
        if (!PyUnicode_CheckExact(args[i]) || !PyUnicode_IS_COMPACT_ASCII(args[i])) return false;
    }
    for (std::size_t i = 0; i < N; ++i)
        out[i].str = std::string_view(static_cast<const char*>(PyUnicode_DATA(args[i])),
                                      static_cast<std::size_t>(PyUnicode_GET_LENGTH(args[i])));
    return true;
}

}  // namespace zelk_ffi
