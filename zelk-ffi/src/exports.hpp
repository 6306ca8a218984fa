#pragma once
// The exported functions, collected per family. Each family file lists the
// entries made from its functions' declarations (declare.hpp), each with its
// place in the module's registration order; `lib` merges the lists, checks
// that the places are 1..kExportedFunctionCount, each taken once, and
// registers the functions in that order.

#include "py_ref.hpp"

#include <span>
#include <vector>

namespace zelk_ffi {

inline constexpr int kExportedFunctionCount = 50;

struct ExportedFunction {
    int order;        // 1-based place in the registration order
    const char* name;
    const char* doc;  // "signature\n--\n\n" (and any further text)
    PyCFunction fn;
    int flags;
};

std::span<const ExportedFunction> snapshot_functions();
std::span<const ExportedFunction> retrieval_functions();
std::span<const ExportedFunction> node_functions();
std::span<const ExportedFunction> record_functions();
std::span<const ExportedFunction> knowledge_functions();
std::span<const ExportedFunction> activity_functions();
std::span<const ExportedFunction> registry_functions();

// Helpers for the companion package: module attributes with a leading
// underscore, not in __all__ (their `order` is their place among helpers).
std::vector<ExportedFunction> snapshot_helpers();
std::vector<ExportedFunction> retrieval_helpers();
std::vector<ExportedFunction> companion_helpers();

}  // namespace zelk_ffi
