#pragma once
// Ranking by score: the order a stable sort by descending score gives, made
// with a radix sort because result lists run to hundreds of thousands.

#include <cstdint>
#include <memory_resource>
#include <span>
#include <vector>

namespace zelk_core {

// The positions 0..n-1 of `scores`, largest score first; equal scores keep
// ascending position, exactly as std::stable_sort with `>` would leave them.
// -0.0 and +0.0 are equal. No score may be NaN (callers filter them out: a
// NaN has no place in an order by `>`). The lists it makes come from `memory`.
std::pmr::vector<std::uint32_t> order_by_score_desc(
    std::span<const double> scores, std::pmr::memory_resource* memory = std::pmr::get_default_resource());

}  // namespace zelk_core
