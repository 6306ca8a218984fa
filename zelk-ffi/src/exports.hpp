#pragma once
// The exported functions, collected per family. Each family file lists its
// own entries with their place in the module's registration order; `lib`
// merges the lists and registers them in that order.

#include "py_ref.hpp"

#include <span>

namespace zelk_ffi {

struct ExportedFunction {
    int order;        // 1-based place in the registration order
    const char* name;
    const char* doc;  // "signature\n--\n\n" (and any further text)
    PyCFunction fn;
    int flags;
};

#define ZELK_FASTCALL(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)), METH_FASTCALL | METH_KEYWORDS

std::span<const ExportedFunction> snapshot_functions();
std::span<const ExportedFunction> retrieval_functions();
std::span<const ExportedFunction> node_functions();
std::span<const ExportedFunction> record_functions();
std::span<const ExportedFunction> knowledge_functions();
std::span<const ExportedFunction> activity_functions();
std::span<const ExportedFunction> registry_functions();

}  // namespace zelk_ffi
