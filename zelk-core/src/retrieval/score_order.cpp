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

// What the radix passes move: the upper half of a score's key and its
// position, 8 bytes, so each pass moves half of what the whole key would.
struct Ranked {
    std::uint32_t high;
    std::uint32_t pos;
};

constexpr unsigned kDigitBits = 11;
constexpr unsigned kDigits = (32 + kDigitBits - 1) / kDigitBits;
constexpr std::size_t kBuckets = std::size_t{1} << kDigitBits;

}  // namespace

std::pmr::vector<std::uint32_t> order_by_score_desc(std::span<const double> scores,
                                                    std::pmr::memory_resource* memory) {
    const std::size_t n = scores.size();
    std::pmr::vector<std::uint32_t> order(n, memory);
    // Below a few hundred entries the passes of a radix sort cost more than
    // comparing.
    if (n < 256) {
        std::iota(order.begin(), order.end(), 0u);
        std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return scores[a] > scores[b]; });
        return order;
    }

    // Sorted by the upper halves of the keys first. The entries start in
    // position order and every pass is stable, so that gives the order by
    // (upper half, position); scores far enough apart to differ in their
    // upper 32 bits are then in place, and only runs of entries that share
    // an upper half are put in order by their whole keys afterwards.
    std::pmr::vector<std::uint64_t> keys(n, memory);
    std::pmr::vector<Ranked> a(n, memory), b(n, memory);
    std::vector<std::array<std::uint32_t, kBuckets>> counts(kDigits);  // zeroed; off the stack, which may be small
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t k = descending_key(scores[i]);
        keys[i] = k;
        const auto high = static_cast<std::uint32_t>(k >> 32);
        a[i] = {high, static_cast<std::uint32_t>(i)};
        for (unsigned d = 0; d < kDigits; ++d) ++counts[d][(high >> (d * kDigitBits)) & (kBuckets - 1)];
    }
    // Least significant digit first. A digit every key shares is skipped
    // (scores in a narrow range share their sign and exponent bits).
    for (unsigned d = 0; d < kDigits; ++d) {
        auto& c = counts[d];
        const unsigned shift = d * kDigitBits;
        if (c[(a[0].high >> shift) & (kBuckets - 1)] == n) continue;
        std::uint32_t sum = 0;
        for (auto& x : c) sum += std::exchange(x, sum);
        for (const Ranked& e : a) b[c[(e.high >> shift) & (kBuckets - 1)]++] = e;
        a.swap(b);
    }
    // Entries that share an upper half: by whole key, then by position. Such
    // runs are short (or already in order, as ties are) for scores spread
    // over a range.
    auto before = [&](const Ranked& x, const Ranked& y) {
        return keys[x.pos] < keys[y.pos] || (keys[x.pos] == keys[y.pos] && x.pos < y.pos);
    };
    for (std::size_t i = 0; i < n;) {
        std::size_t j = i + 1;
        while (j < n && a[j].high == a[i].high) ++j;
        const auto first = a.begin() + static_cast<std::ptrdiff_t>(i);
        const auto last = a.begin() + static_cast<std::ptrdiff_t>(j);
        if (j - i > 1 && !std::is_sorted(first, last, before)) std::sort(first, last, before);
        i = j;
    }
    for (std::size_t i = 0; i < n; ++i) order[i] = a[i].pos;
    return order;
}

}  // namespace zelk_core
