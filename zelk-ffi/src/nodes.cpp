// Exported functions of this family are added here as they are built.

#include "exports.hpp"

namespace zelk_ffi {

std::span<const ExportedFunction> node_functions() { return {}; }

}  // namespace zelk_ffi
