#pragma once
// Equality of secret texts (token hashes) whose running time depends only on
// the lengths: when the lengths agree, every byte pair is visited and the
// differences are folded together, so a failed comparison takes as long as a
// successful one and never tells how long a common prefix was.

#include <cstddef>
#include <string_view>

namespace zelk_core {

inline bool constant_time_equal(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    // The accumulator is volatile so the optimiser cannot turn the loop into
    // a comparison that stops at the first difference.
    volatile unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff = static_cast<unsigned char>(diff | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
    return diff == 0;
}

}  // namespace zelk_core
