#include "operation_call.hpp"

#include <array>
#include <exception>

#include "persistence/durable_directory.hpp"

namespace zelk_ffi {

PyObject* to_python(zelk_core::FixedAnswer answer) {
    // Keyed by the literal's address and length; the interpreter lock guards
    // the table. A handful of texts exist, so a short scan finds one.
    struct Entry {
        const char* data;
        std::size_t size;
        PyObject* text;
    };
    static std::array<Entry, 32> made{};
    static std::size_t used = 0;
    for (std::size_t i = 0; i < used; ++i)
        if (made[i].data == answer.text.data() && made[i].size == answer.text.size()) return Py_NewRef(made[i].text);
    PyObject* text = to_py_str(answer.text);
    if (text && used < made.size()) made[used++] = Entry{answer.text.data(), answer.text.size(), Py_NewRef(text)};
    return text;
}

std::uint64_t journal_position(const SharedMemory& memory) noexcept {
    const zelk_core::Journal* journal = memory.directory ? memory.directory->journal() : nullptr;
    return journal ? journal->position() : 0;
}

void after_change(SharedMemory& memory, zelk_core::Memory& held) noexcept {
    if (!memory.directory) return;
    try {
        if (memory.directory->wants_checkpoint()) memory.directory->checkpoint(held);
    } catch (...) {
    }
}

void await_durable(SharedMemory& memory, std::uint64_t position) {
    // Kept alive here: a close() on another thread may drop the store's.
    std::shared_ptr<zelk_core::Journal> journal = memory.directory ? memory.directory->shared_journal() : nullptr;
    if (!journal || journal->level() != zelk_core::Durability::Sync) return;
    // Without the interpreter lock, so that other threads append their
    // records meanwhile and share the next sync. No Python object is touched
    // until the lock is back.
    std::exception_ptr failure;
    Py_BEGIN_ALLOW_THREADS
    try {
        journal->wait_durable(position);
    } catch (...) {
        failure = std::current_exception();
    }
    Py_END_ALLOW_THREADS
    if (failure) std::rethrow_exception(failure);
}

}  // namespace zelk_ffi
