#include "operation_call.hpp"

#include <array>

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

std::uint64_t journal_position(const SharedMemory&) noexcept { return 0; }

void await_durable(SharedMemory&, std::uint64_t) {}

}  // namespace zelk_ffi
