#pragma once
// Calls a core operation under the holds it needs and turns its answer into
// a Python object. What an operation needs is read off its first parameter:
//
//     const GraphArena&   GraphRead      const Memory&   MemoryRead
//     Memory&             MemoryWrite    (never GraphArena&: changes go through Memory)
//
// so an
// operation's declaration never names a lock. The answer is converted once
// every hold is released, and a change's answer only once its journal
// records are as durable as the store promises.

#include <cstdint>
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

// What a change leaves to do once its holds are released: at the "sync"
// level, wait (without the interpreter lock, so that other writers can add
// their records to the same sync) until the journal has its records on
// stable storage. Throws a Refusal when the journal cannot say so.
void await_durable(SharedMemory& memory, std::uint64_t position);
// Checkpoints a store whose journal has outgrown its bound; a checkpoint
// that fails is left for a later change to try again (the journal still
// holds everything).
void after_change(SharedMemory& memory, zelk_core::Memory& held) noexcept;
// The journal position the memory's changes have reached, read while the
// change's write holds are still taken (0 without a journal).
std::uint64_t journal_position(const SharedMemory& memory) noexcept;

template <class R, class Part, class Args>
PyObject* call_operation(SharedMemory& m, R (*op)(Part, const Args&), const Args& args) {
    using zelk_core::GraphArena;
    using zelk_core::Memory;
    static_assert(kIsMemoryPart<Part> && std::is_lvalue_reference_v<Part>);
    // Only the memory's own members change anything: an operation that
    // changes the graph takes Memory&, never GraphArena&.
    static_assert(!std::is_same_v<Part, GraphArena&>, "a change goes through Memory");
    std::optional<R> answer;
    if constexpr (std::is_same_v<Part, const GraphArena&>) {
        GraphRead graph(m);
        answer.emplace(op(*graph, args));
    } else if constexpr (std::is_same_v<Part, const Memory&>) {
        MemoryRead memory(m);
        answer.emplace(op(*memory, args));
    } else {
        std::uint64_t position = 0;
        {
            MemoryWrite memory(m);
            answer.emplace(op(*memory, args));
            position = journal_position(m);
            after_change(m, *memory);
        }
        if (position) await_durable(m, position);
    }
    return to_python(*answer);
}

// The body of a function without arguments that reads through `Op`.
struct NoArguments {};
template <auto Op>
PyObject* call_without_arguments(PyObject* self, PyObject*) {
    SharedMemory& m = memory_of(self);
    if (refuse_if_closed(m)) return nullptr;
    return run_guarded(m, [&] { return call_operation(m, Op, NoArguments{}); });
}

}  // namespace zelk_ffi
