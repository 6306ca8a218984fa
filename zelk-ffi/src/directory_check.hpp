#pragma once
// The helper behind the command line's verify: a memory's directory checked
// as it lies on disk (persistence/directory_check.hpp), with nothing in it
// changed.

#include <vector>

#include "exports.hpp"

namespace zelk_ffi {

std::vector<ExportedFunction> directory_check_helpers();

}  // namespace zelk_ffi
