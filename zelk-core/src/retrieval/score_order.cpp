#include "retrieval/score_order.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <numeric>
#include <utility>

namespace zelk_core {

namespace {

// An unsigned key whose ascending order is the descending order of the
// scores: the IEEE bits made monotonic (negative numbers reversed, the sign
// bit flipped on the rest), then complemented.
std::uint64_t descending_key(double x) {
    if (x == 0.0) x = 0.0;  // one key for both zeros
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
    const std::uint64_t ascending = (bits >> 63) ? ~bits : bits | (std::uint64_t{1} << 63);
    return ~ascending;
}

struct Keyed {
    std::uint64_t key;
    std::uint32_t pos;
};

constexpr unsigned kDigitBits = 11;
constexpr unsigned kDigits = (64 + kDigitBits - 1) / kDigitBits;
constexpr std::size_t kBuckets = std::size_t{1} << kDigitBits;

}  // namespace

std::vector<std::uint32_t> order_by_score_desc(std::span<const double> scores) {
    const std::size_t n = scores.size();
    std::vector<std::uint32_t> order(n);
    // Below a few hundred entries the passes of a radix sort cost more than
    // comparing.
    if (n < 256) {
        std::iota(order.begin(), order.end(), 0u);
        std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return scores[a] > scores[b]; });
        return order;
    }

    std::vector<Keyed> a(n), b(n);
    std::vector<std::array<std::uint32_t, kBuckets>> counts(kDigits);
    for (auto& c : counts) c.fill(0);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t k = descending_key(scores[i]);
        a[i] = {k, static_cast<std::uint32_t>(i)};
        for (unsigned d = 0; d < kDigits; ++d) ++counts[d][(k >> (d * kDigitBits)) & (kBuckets - 1)];
    }
    // Least significant digit first; each pass is stable, so the final order
    // is by key and then by position. A digit every key shares is skipped
    // (scores in a narrow range share their sign and exponent bits).
    for (unsigned d = 0; d < kDigits; ++d) {
        auto& c = counts[d];
        const unsigned shift = d * kDigitBits;
        if (c[(a[0].key >> shift) & (kBuckets - 1)] == n) continue;
        std::uint32_t sum = 0;
        for (auto& x : c) sum += std::exchange(x, sum);
        for (const Keyed& e : a) b[c[(e.key >> shift) & (kBuckets - 1)]++] = e;
        a.swap(b);
    }
    for (std::size_t i = 0; i < n; ++i) order[i] = a[i].pos;
    return order;
}

}  // namespace zelk_core
