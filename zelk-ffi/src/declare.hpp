#pragma once
// One declaration per exported function, from which everything the module
// shows of it is made: the binder's parameter table, the docstring with its
// signature line, and the entry of the function table.
//
// A function with parameters is a core operation taking the part of the
// memory it works on and a struct of its arguments (operation_call.hpp says
// how the part chooses the locks), and a descriptor naming, for each
// parameter in Python's order, the member it fills:
//
//     struct FetchLogsArgs {               // in the core, beside the operation
//         std::string_view workspace_id;
//         std::uint64_t limit;
//     };
//     std::string fetch_episodic_logs(const GraphArena& graph, const FetchLogsArgs& args);
//
//     constexpr auto kFetchEpisodicLogs =
//         declare(12, "fetch_episodic_logs", zelk_core::fetch_episodic_logs,
//                 ZELK_ARG(FetchLogsArgs, workspace_id), ZELK_ARG(FetchLogsArgs, limit).defaults_to(5));
//
// and the family's table lists `exported<kFetchEpisodicLogs>()`. The body
// reads `args.limit`, never a position, so the order of the parameters is
// written in one place only. A parameter's Python name is its member's name
// (ZELK_ARG spells it), and what it accepts follows from the member's type
// (ParamTypeOf). A binding-only function may instead be a body
// `PyObject* (SharedMemory&, const Args&)` that makes its own answer, taking
// its holds through the views of shared_state.hpp.
//
// Every entry serves the module (whose memory is the process-wide one) and a
// store alike: memory_of(self) tells them apart.

#include <array>
#include <cstddef>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "binder.hpp"
#include "call.hpp"
#include "exports.hpp"
#include "operation_call.hpp"

namespace zelk_ffi {

// --- parameters -----------------------------------------------------------------

template <class Args, class T>
struct Arg {
    using member_type = T;
    static constexpr ParamType type = ParamTypeOf<T>::value;

    const char* name;
    T Args::*member;
    bool has_default = false;
    long long int_default = 0;

    // Left out, the argument is None: for the types that take None.
    consteval Arg defaults_to_none() const
        requires(type == ParamType::OptStr || type == ParamType::OptEmbedding)
    {
        return Arg{name, member, true, 0};
    }

    // Left out, the argument is `value`: for integer parameters.
    consteval Arg defaults_to(long long value) const
        requires(std::is_integral_v<T>)
    {
        if (!std::in_range<T>(value)) throw "a default must fit its parameter's type";
        return Arg{name, member, true, value};
    }

    constexpr Param param() const { return Param{name, type, has_default, int_default}; }
};

// The parameter that fills member `member` of `Args`, named as the member is.
#define ZELK_ARG(Args, member) (::zelk_ffi::Arg<Args, decltype(Args::member)>{#member, &Args::member})

// --- descriptors ----------------------------------------------------------------

// A function bound by the binder: METH_FASTCALL | METH_KEYWORDS. `Body` is an
// operation `R (*)(Part, const Args&)` or a binding body
// `PyObject* (*)(SharedMemory&, const Args&)`.
template <class Body, class Args, class... Ts>
struct Declared {
    using args_type = Args;

    int order;  // 1-based place in the registration order
    const char* name;
    Body body;
    std::tuple<Arg<Args, Ts>...> args;
    std::array<Param, sizeof...(Ts)> params;
    const char* doc = "";  // the docstring's text after its signature

    consteval Declared with_doc(const char* text) const {
        Declared d = *this;
        d.doc = text;
        return d;
    }
};

// A function without parameters that the interpreter calls directly, so that
// arguments are refused in its own words: METH_NOARGS or METH_FASTCALL,
// told apart by the function's type.
using NoArgsFunction = PyObject* (*)(PyObject*, PyObject*);
using FastNoArgsFunction = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t);

template <class Fn>
struct DeclaredWithoutArguments {
    static_assert(std::is_same_v<Fn, NoArgsFunction> || std::is_same_v<Fn, FastNoArgsFunction>);
    static constexpr int flags = std::is_same_v<Fn, NoArgsFunction> ? METH_NOARGS : METH_FASTCALL;

    int order;
    const char* name;
    Fn fn;
    std::array<Param, 0> params{};
    const char* doc = "";

    consteval DeclaredWithoutArguments with_doc(const char* text) const {
        DeclaredWithoutArguments d = *this;
        d.doc = text;
        return d;
    }
};

namespace detail {

consteval bool same_text(const char* a, const char* b) { return std::string_view(a) == std::string_view(b); }

// What Python requires of a signature: distinct names, and no parameter
// without a default after one with a default.
consteval void check_declaration(int order, const char* name, std::span<const Param> params) {
    if (order < 1) throw "orders start at 1";
    if (std::string_view(name).empty()) throw "a function needs a name";
    bool defaulted = false;
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (defaulted && !params[i].has_default) throw "a parameter without a default follows one with a default";
        defaulted = params[i].has_default;
        for (std::size_t j = 0; j < i; ++j)
            if (same_text(params[i].name, params[j].name)) throw "two parameters share a name";
    }
}

}  // namespace detail

template <class Body, class Args, class... Ts>
consteval Declared<Body, Args, Ts...> make_declared(int order, const char* name, Body body, Arg<Args, Ts>... args) {
    static_assert(sizeof...(Ts) > 0, "a function without parameters is declared with declare_without_arguments");
    Declared<Body, Args, Ts...> d{order, name, body, std::tuple<Arg<Args, Ts>...>{args...}, {args.param()...}};
    detail::check_declaration(order, name, d.params);
    return d;
}

template <class R, class Part, class Args, class... Ts>
    requires kIsMemoryPart<Part>
consteval auto declare(int order, const char* name, R (*operation)(Part, const Args&), Arg<Args, Ts>... args) {
    return make_declared(order, name, operation, args...);
}

template <class Args, class... Ts>
consteval auto declare(int order, const char* name, PyObject* (*body)(SharedMemory&, const Args&),
                       Arg<Args, Ts>... args) {
    return make_declared(order, name, body, args...);
}

consteval DeclaredWithoutArguments<NoArgsFunction> declare_without_arguments(int order, const char* name,
                                                                             NoArgsFunction fn) {
    detail::check_declaration(order, name, {});
    return {order, name, fn};
}

consteval DeclaredWithoutArguments<FastNoArgsFunction> declare_without_arguments(int order, const char* name,
                                                                                 FastNoArgsFunction fn) {
    detail::check_declaration(order, name, {});
    return {order, name, fn};
}

// --- the docstring --------------------------------------------------------------

// "name(a, b=None, c=5)\n--\n\n" followed by `doc`, as the interpreter reads
// it back into __text_signature__ and __doc__. Made at import and kept for
// the life of the process, since the method table points into it.
const char* make_docstring(const char* name, std::span<const Param> params, const char* doc);

namespace detail {

// --- binding into the argument struct -------------------------------------------

template <const auto& D, std::size_t I>
inline constexpr auto kMember = std::get<I>(D.args).member;

template <const auto& D>
inline constexpr std::size_t kParamCount = std::tuple_size_v<std::remove_cvref_t<decltype(D.args)>>;

template <const auto& D>
inline constexpr bool kAllStrings = []<std::size_t... I>(std::index_sequence<I...>) {
    return (kIsStringMember<typename std::tuple_element_t<I, std::remove_cvref_t<decltype(D.args)>>::member_type> &&
            ...);
}(std::make_index_sequence<kParamCount<D>>{});

// The common call of a function that takes only strings: every argument
// given by position and each an ASCII str. Returns false, touching nothing,
// for any other call; bind_general then handles it.
template <const auto& D, class Args>
bool bind_ascii_strings(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Args& out) noexcept {
    constexpr std::size_t n = kParamCount<D>;
    if constexpr (!kAllStrings<D>) {
        return false;
    } else {
        if (kwnames != nullptr || nargs != static_cast<Py_ssize_t>(n)) return false;
        for (std::size_t i = 0; i < n; ++i)
            if (!is_ascii_str(args[i])) return false;
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            ((out.*kMember<D, I> = ascii_view(args[I])), ...);
        }(std::make_index_sequence<n>{});
        return true;
    }
}

// A bound argument converted into its member, or a left-out one's default.
template <const auto& D, std::size_t I, class Args>
bool fill_member(PyObject* slot, Args& out) noexcept {
    auto& member = out.*kMember<D, I>;
    if (slot) return convert_arg(D.params[I], slot, member);
    using T = std::remove_cvref_t<decltype(member)>;
    if constexpr (std::is_integral_v<T>) {
        if (D.params[I].has_default) member = static_cast<T>(D.params[I].int_default);
    }
    return true;  // an optional member stays absent (None)
}

// Binds, converts every argument in parameter order, then checks the
// embeddings' lengths and values, as every function's refusals are ordered.
template <const auto& D, class Args>
bool bind_general(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Args& out) noexcept {
    constexpr std::size_t n = kParamCount<D>;
    PyObject* slots[n];
    if (!bind_slots(Signature{D.name, D.params}, args, nargs, kwnames, slots)) return false;
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        return (fill_member<D, I>(slots[I], out) && ...) && (check_arg(out.*kMember<D, I>) && ...);
    }(std::make_index_sequence<n>{});
}

template <const auto& D>
PyObject* bound_call(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    typename std::remove_cvref_t<decltype(D)>::args_type values{};
    if (!bind_ascii_strings<D>(args, nargs, kwnames, values) && !bind_general<D>(args, nargs, kwnames, values))
        return nullptr;
    constexpr auto body = D.body;
    SharedMemory& memory = memory_of(self);
    if (refuse_if_closed(memory)) return nullptr;
    return run_guarded(memory, [&]() -> PyObject* {
        if constexpr (std::is_invocable_r_v<PyObject*, decltype(body), SharedMemory&, const decltype(values)&>)
            return body(memory, values);
        else
            return call_operation(memory, body, values);
    });
}

template <class Fn>
PyCFunction as_py_cfunction(Fn fn) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

template <class T>
struct IsWithoutArguments : std::false_type {};
template <class Fn>
struct IsWithoutArguments<DeclaredWithoutArguments<Fn>> : std::true_type {};

}  // namespace detail

// The function table's entry of a declared function.
template <const auto& D>
ExportedFunction exported() {
    using Descriptor = std::remove_cvref_t<decltype(D)>;
    const char* doc = make_docstring(D.name, D.params, D.doc);
    if constexpr (detail::IsWithoutArguments<Descriptor>::value) {
        return ExportedFunction{D.order, D.name, doc, detail::as_py_cfunction(D.fn), Descriptor::flags};
    } else {
        return ExportedFunction{D.order, D.name, doc, detail::as_py_cfunction(&detail::bound_call<D>),
                                METH_FASTCALL | METH_KEYWORDS};
    }
}

}  // namespace zelk_ffi
