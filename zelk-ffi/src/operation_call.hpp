#pragma once
// Calls a core operation under the locks it needs and turns its answer into
// a Python object. What an operation needs is read off its first parameter:
//
//     const GraphArena&   the graph, read       GraphArena&   the graph, written
//     const Memory&       graph and index, read Memory&       graph and index, written
//
// so an operation's declaration never names a lock. The answer is converted
// once every hold is released.

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "call.hpp"
#include "memory.hpp"
#include "operations/arguments.hpp"
#include "py_ref.hpp"
#include "shared_state.hpp"

namespace zelk_ffi {

inline PyObject* to_python(const std::string& s) { return to_py_str(s); }
inline PyObject* to_python(bool b) { return py_bool(b); }
// Each fixed answer is a string literal; one Python string per text serves
// every call that answers it.
PyObject* to_python(zelk_core::FixedAnswer answer);
inline PyObject* to_python(const zelk_core::TextAnswer& answer) {
    return std::visit([](const auto& a) { return to_python(a); }, answer);
}

template <class Part>
inline constexpr bool kIsMemoryPart =
    std::is_same_v<std::remove_cvref_t<Part>, zelk_core::GraphArena> ||
    std::is_same_v<std::remove_cvref_t<Part>, zelk_core::Memory>;

template <class R, class Part, class Args>
PyObject* call_operation(R (*op)(Part, const Args&), const Args& args) {
    using zelk_core::GraphArena;
    using zelk_core::Memory;
    static_assert(kIsMemoryPart<Part> && std::is_lvalue_reference_v<Part>);
    std::optional<R> answer;
    {
        if constexpr (std::is_same_v<Part, const GraphArena&>) {
            auto graph = read_arena();
            answer.emplace(op(*graph, args));
        } else if constexpr (std::is_same_v<Part, GraphArena&>) {
            auto graph = write_arena();
            answer.emplace(op(*graph, args));
        } else if constexpr (std::is_same_v<Part, const Memory&>) {
            auto graph = read_arena();
            auto lexical = read_index();  // taken after the graph's, as everywhere
            answer.emplace(op(shared_memory().memory, args));
        } else {
            MemoryWrite memory;
            answer.emplace(op(*memory, args));
        }
    }
    return to_python(*answer);
}

}  // namespace zelk_ffi
