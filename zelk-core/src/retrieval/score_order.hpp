#pragma once
// Ranking by score: the order a stable sort by descending score gives, made
// with a radix sort because result lists run to hundreds of thousands.

#include <cstdint>
#include <span>
#include <vector>

namespace zelk_core {

// The positions 0..n-1 of `scores`, largest score first; equal scores keep
// ascending position, exactly as std::stable_sort with `>` would leave them.
// -0.0 and +0.0 are equal. No score may be NaN (callers filter them out: a
// NaN has no place in an order by `>`).
std::vector<std::uint32_t> order_by_score_desc(std::span<const double> scores);

}  // namespace zelk_core
