#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "check.hpp"
#include "retrieval/score_order.hpp"

using namespace zelk_core;

namespace {

std::vector<std::uint32_t> reference_order(const std::vector<double>& s) {
    std::vector<std::uint32_t> order(s.size());
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return s[a] > s[b]; });
    return order;
}

}  // namespace

TEST(score_order_matches_stable_sort) {
    // Sizes on both sides of the comparison-sort cut-off; value sets with
    // many ties, a narrow range (shared high digits), values that differ
    // only in their low bits, both signs, both zeros, infinities and
    // subnormals.
    std::mt19937_64 rng(7);
    const double specials[] = {0.0, -0.0, 1.0, -1.0, std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::denorm_min(),
                               -std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::max(), 0.1};
    for (std::size_t n : {0u, 1u, 2u, 255u, 256u, 257u, 5000u, 70000u}) {
        for (int kind = 0; kind < 5; ++kind) {
            std::vector<double> s(n);
            for (auto& x : s) {
                switch (kind) {
                    case 0: x = 0.1 + 0.9 * std::uniform_real_distribution<double>(0, 1)(rng); break;
                    case 1: x = static_cast<double>(rng() % 7) / 4.0; break;  // ties everywhere
                    case 2: x = std::normal_distribution<double>(0, 1e3)(rng); break;
                    // Scores a few hundred units in the last place apart,
                    // with ties: they differ only in their low bits.
                    case 3: x = (rng() % 2 ? 0.5 : -0.5) + std::ldexp(static_cast<double>(rng() % 64), -45); break;
                    default: x = specials[rng() % std::size(specials)];
                }
            }
            const auto got = order_by_score_desc(s);
            CHECK(std::vector<std::uint32_t>(got.begin(), got.end()) == reference_order(s));
        }
    }
}
