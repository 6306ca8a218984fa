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
    F64,           // float or int
    Embedding,     // sequence of numbers, not str
    OptEmbedding,  // the same, or None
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

// Fills out[0 .. params.size()). Returns false with a Python exception set.
bool bind_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, ArgValue* out);

}  // namespace zelk_ffi
