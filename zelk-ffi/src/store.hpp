#pragma once
// A store: a memory of its own (graph, indexes and, when it keeps a directory,
// that directory's lock and journal), reached from Python as an object whose
// methods are the module's functions working on it.

#include "py_ref.hpp"
#include "shared_state.hpp"

namespace zelk_ffi {

// The store's memory when `self` is a store, else null.
SharedMemory* store_memory(PyObject* self) noexcept;

}  // namespace zelk_ffi
