#include "json/score_digits.hpp"

#include <bit>
#include <cassert>
#include <cstdint>
#include <cstring>

#include "json/decimal_digits.hpp"
#include "json/shortest_choice.hpp"

namespace zelk_core {

namespace {

// The method is the one the 32-bit float digits use (R. Giulietti's
// "Schubfach"; see float32_digits.cpp and shortest_choice.hpp), for the
// doubles of [0.1, 1) alone.
// There the power of ten the value is scaled by is 10^16 or 10^17, a whole
// number, so every scaled quantity is computed exactly (a 55-bit c times a
// 57-bit power fits 128 bits) rather than approximated, and "round to odd"
// becomes the exact floor with a sticky bit.

__extension__ typedef unsigned __int128 u128;

constexpr std::uint64_t kHiddenBit = std::uint64_t{1} << 52;

// floor(q log10 2) and floor(q log10 2 + log10 3/4), as for 32-bit floats.
constexpr int floor_log10_pow2(int q) { return static_cast<int>((std::int64_t{q} * 661971961083LL) >> 41); }
constexpr int floor_log10_three_quarters_pow2(int q) {
    return static_cast<int>((std::int64_t{q} * 661971961083LL - 274743187321LL) >> 41);
}

// floor(x / 2^m) with a sticky low bit set when anything was dropped.
inline std::uint64_t scaled_to_odd(std::uint64_t cb, std::uint64_t power, int m) {
    const u128 x = static_cast<u128>(cb) * power;
    const auto kept = static_cast<std::uint64_t>(x >> m);
    const bool dropped = (x & ((u128{1} << m) - 1)) != 0;
    return kept | static_cast<std::uint64_t>(dropped);
}

[[maybe_unused]] constexpr std::uint64_t kPow10[18] = {1ull, 10ull, 100ull, 1000ull, 10000ull, 100000ull,
    1000000ull, 10000000ull, 100000000ull, 1000000000ull, 10000000000ull, 100000000000ull, 1000000000000ull,
    10000000000000ull, 100000000000000ull, 1000000000000000ull, 10000000000000000ull, 100000000000000000ull};

}  // namespace

char* write_unit_fraction(char* out, double v) {
    assert(v >= 0.1 && v < 1.0);
    const auto bits = std::bit_cast<std::uint64_t>(v);
    const std::uint64_t c = kHiddenBit | (bits & (kHiddenBit - 1));
    const int q = static_cast<int>(bits >> 52) - 1075;  // -56 .. -53 in this range
    const std::uint64_t open = c & 1;  // an odd c's interval leaves its ends out
    const std::uint64_t cb = c << 2;
    const std::uint64_t cb_right = cb + 2;
    std::uint64_t cb_left;
    int k;
    if (c != kHiddenBit) {
        cb_left = cb - 2;
        k = floor_log10_pow2(q);
    } else {
        cb_left = cb - 1;  // a binade's first value: its lower neighbour is nearer
        k = floor_log10_three_quarters_pow2(q);
    }
    const std::uint64_t power = -k == 16 ? 10'000'000'000'000'000ull : 100'000'000'000'000'000ull;
    assert(-k == 16 || -k == 17);
    const int m = -q;
    const std::uint64_t vb = scaled_to_odd(cb, power, m);
    const std::uint64_t vb_left = scaled_to_odd(cb_left, power, m);
    const std::uint64_t vb_right = scaled_to_odd(cb_right, power, m);
    const auto [digits, shorter] = choose_shortest(vb, vb_left, vb_right, open);
    // The value is digits x 10^(k + shorter), below 1 and at least 0.1, so it
    // has -(k + shorter) digits (at most 17), the first of them the first
    // after the point: "0.", those digits, then no trailing zeros.
    const auto count = static_cast<std::size_t>(-(k + static_cast<int>(shorter)));
    assert(count <= 17 && digits < kPow10[count] && digits >= kPow10[count - 1]);
    // Seventeen digits with leading zeros, the last `count` of them the
    // value's.
    char all[17];
    all[0] = static_cast<char>('0' + digits / 10'000'000'000'000'000ull);
    const std::uint64_t rest = digits % 10'000'000'000'000'000ull;
    eight_digits(all + 1, static_cast<std::uint32_t>(rest / 100'000'000));
    eight_digits(all + 9, static_cast<std::uint32_t>(rest % 100'000'000));
    const char* first = all + 17 - count;
    std::size_t size = count;
    while (first[size - 1] == '0') --size;
    out[0] = '0';
    out[1] = '.';
    std::memcpy(out + 2, first, size);
    return out + 2 + size;
}

}  // namespace zelk_core
