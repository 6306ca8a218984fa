#pragma once
// A store: a memory of its own (graph, indexes and, when it keeps a directory,
// that directory's lock and journal), reached from Python as an object whose
// methods are the module's functions working on it.

#include <vector>

#include "exports.hpp"
#include "py_ref.hpp"
#include "shared_state.hpp"

namespace zelk_ffi {

// The store's memory when `self` is a store, else null.
SharedMemory* store_memory(PyObject* self) noexcept;

// Makes the store type, its methods `functions` (the module's and the
// helpers') less the two that work on the working directory, and adds it to
// `module` as `_Store`.
int add_store_type(PyObject* module, const std::vector<ExportedFunction>& functions);

}  // namespace zelk_ffi
