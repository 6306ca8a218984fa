#include "store.hpp"

namespace zelk_ffi {

SharedMemory* store_memory(PyObject*) noexcept { return nullptr; }

}  // namespace zelk_ffi
