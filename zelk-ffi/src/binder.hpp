#pragma once
// Binds a call's positional and keyword arguments to a function's parameters
// and converts each into the member of the function's argument struct that it
// fills, before any lock is taken. On failure the Python exception is set and
// nothing has been touched.

#include "graph/node.hpp"
#include "operations/arguments.hpp"
#include "py_ref.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace zelk_ffi {

using zelk_core::EmbeddingArg;
using zelk_core::QueryEmbeddingArg;

// What a parameter accepts; each is the type of the argument struct's member.
enum class ParamType : std::uint8_t {
    Str,             // std::string_view: str
    OptStr,          // std::optional<std::string_view>: str or None (None: absent)
    U8,              // std::uint8_t: int, 0..255
    U64,             // std::uint64_t: int, unsigned 64-bit
    I64,             // std::int64_t: int, signed 64-bit
    F64,             // double: float or int
    Embedding,       // EmbeddingArg: sequence of numbers, not str
    OptEmbedding,    // std::optional<EmbeddingArg>: the same, or None
    QueryEmbedding,  // QueryEmbeddingArg: sequence of numbers, not str
};

// The ParamType of a member type; any other member type does not compile.
template <class T>
struct ParamTypeOf;
template <>
struct ParamTypeOf<std::string_view> {
    static constexpr ParamType value = ParamType::Str;
};
template <>
struct ParamTypeOf<std::optional<std::string_view>> {
    static constexpr ParamType value = ParamType::OptStr;
};
template <>
struct ParamTypeOf<std::uint8_t> {
    static constexpr ParamType value = ParamType::U8;
};
template <>
struct ParamTypeOf<std::uint64_t> {
    static constexpr ParamType value = ParamType::U64;
};
template <>
struct ParamTypeOf<std::int64_t> {
    static constexpr ParamType value = ParamType::I64;
};
template <>
struct ParamTypeOf<double> {
    static constexpr ParamType value = ParamType::F64;
};
template <>
struct ParamTypeOf<EmbeddingArg> {
    static constexpr ParamType value = ParamType::Embedding;
};
template <>
struct ParamTypeOf<std::optional<EmbeddingArg>> {
    static constexpr ParamType value = ParamType::OptEmbedding;
};
template <>
struct ParamTypeOf<QueryEmbeddingArg> {
    static constexpr ParamType value = ParamType::QueryEmbedding;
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

// Puts every argument in the slot of its parameter (slots[0 .. params.size()),
// null where left out) and checks that none is surplus, duplicated, unknown or
// missing. Returns false with a Python exception set; never throws.
bool bind_slots(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                PyObject** slots) noexcept;

// Converts one bound argument into its member. Returns false with a Python
// exception set. The messages name the parameter.
bool convert_arg(const Param& p, PyObject* o, std::string_view& out) noexcept;
bool convert_arg(const Param& p, PyObject* o, std::optional<std::string_view>& out) noexcept;
bool convert_arg(const Param& p, PyObject* o, std::uint8_t& out) noexcept;
bool convert_arg(const Param& p, PyObject* o, std::uint64_t& out) noexcept;
bool convert_arg(const Param& p, PyObject* o, std::int64_t& out) noexcept;
bool convert_arg(const Param& p, PyObject* o, double& out) noexcept;
bool convert_arg(const Param& p, PyObject* o, EmbeddingArg& out) noexcept;
bool convert_arg(const Param& p, PyObject* o, std::optional<EmbeddingArg>& out) noexcept;
bool convert_arg(const Param& p, PyObject* o, QueryEmbeddingArg& out) noexcept;

// The domain checks of an embedding, made once every argument has converted:
// its length, then its values. Other members have none.
bool check_arg(const EmbeddingArg& arg) noexcept;
bool check_arg(const std::optional<EmbeddingArg>& arg) noexcept;
bool check_arg(const QueryEmbeddingArg& arg) noexcept;
template <class T>
constexpr bool check_arg(const T&) noexcept {
    return true;
}

// A member filled from a string: the fast path below can bind it.
template <class T>
inline constexpr bool kIsStringMember =
    ParamTypeOf<T>::value == ParamType::Str || ParamTypeOf<T>::value == ParamType::OptStr;

// The text of an ASCII str is its own data: binding it needs no look-up and
// no conversion.
inline bool is_ascii_str(PyObject* o) { return PyUnicode_CheckExact(o) && PyUnicode_IS_COMPACT_ASCII(o); }

inline std::string_view ascii_view(PyObject* o) {
    return std::string_view(static_cast<const char*>(PyUnicode_DATA(o)),
                            static_cast<std::size_t>(PyUnicode_GET_LENGTH(o)));
}

}  // namespace zelk_ffi
