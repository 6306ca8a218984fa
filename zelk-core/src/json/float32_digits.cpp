#include "json/float32_digits.hpp"

#include <array>
#include <bit>

#include "json/shortest_choice.hpp"

namespace zelk_core {

namespace {

// The method is R. Giulietti's "Schubfach" (2020), for 32-bit floats. A
// float is c x 2^q. The values that read back as it lie between the
// midpoints to its neighbours, (4c - 2) and (4c + 2) in units of 2^(q-2)
// (the lower one is nearer, 4c - 1, at the first value of a binade); both
// ends count when c is even. With 10^k the largest power of ten not above
// the interval's width, the interval holds at least one multiple of 10^k
// and at most one of 10^(k+1). So the shortest digits are that multiple of
// 10^(k+1) when there is one (any further zeros are dropped after), else
// whichever of the multiples of 10^k around the value lies in the interval,
// else the nearer of the two (a tie goes to the even one). The scaling by
// 10^-k multiplies by a 63-bit power of ten and keeps a sticky bit of what
// it drops ("round to odd"), which is exact enough for every comparison
// above; every float has been checked against std::to_chars.

__extension__ typedef unsigned __int128 u128;

constexpr int kMinQ = -149;               // the exponent of the subnormals
constexpr std::uint32_t kHiddenBit = 1u << 23;  // c of a binade's first value

// floor(q log10 2), floor(q log10 2 + log10 3/4) and floor(e log2 10), for
// the exponents a float can have.
constexpr int floor_log10_pow2(int q) { return static_cast<int>((std::int64_t{q} * 661971961083LL) >> 41); }
constexpr int floor_log10_three_quarters_pow2(int q) {
    return static_cast<int>((std::int64_t{q} * 661971961083LL - 274743187321LL) >> 41);
}
constexpr int floor_log2_pow10(int e) { return static_cast<int>((std::int64_t{e} * 913124641741LL) >> 38); }

constexpr int kMinK = floor_log10_pow2(kMinQ);           // -45
constexpr int kMaxK = floor_log10_pow2(254 - 150);        // 31

// For each k: floor(10^-k x 2^(62 - floor_log2_pow10(-k))) + 1, a number in
// (2^62, 2^63] just above 10^-k scaled to 63 bits.
constexpr auto kScales = [] {
    std::array<std::uint64_t, kMaxK - kMinK + 1> table{};
    for (int k = kMinK; k <= kMaxK; ++k) {
        const int e = -k;
        const int shift = 62 - floor_log2_pow10(e) + e;  // 10^e x 2^(62-r) = 5^e x 2^shift
        u128 five_power = 1;
        for (int i = 0; i < (e < 0 ? -e : e); ++i) five_power *= 5;
        u128 scaled = 0;
        if (e >= 0) {
            scaled = shift >= 0 ? five_power << shift : five_power >> -shift;
        } else {
            // 2^shift / 5^-e, by long division (2^shift does not fit 128 bits).
            u128 rest = 0;
            for (int b = shift; b >= 0; --b) {
                rest = rest << 1 | (b == shift ? 1 : 0);
                scaled <<= 1;
                if (rest >= five_power) {
                    rest -= five_power;
                    scaled |= 1;
                }
            }
        }
        table[static_cast<std::size_t>(k - kMinK)] = static_cast<std::uint64_t>(scaled) + 1;
    }
    return table;
}();

// The high half of g x cp, shifted down by 31 more bits, with a sticky low
// bit when anything of that half's low 32 bits was dropped.
inline std::uint32_t round_to_odd(std::uint64_t g, std::uint64_t cp) {
    const auto high = static_cast<std::uint64_t>((static_cast<u128>(g) * cp) >> 64);
    return static_cast<std::uint32_t>((high >> 31) | (((high & 0xffffffffu) + 0xffffffffu) >> 32));
}

Float32Digits to_decimal(int q, std::uint32_t c) {
    const std::uint32_t open = c & 1;  // an odd c's interval leaves its ends out
    const std::uint64_t cb = std::uint64_t{c} << 2;
    const std::uint64_t cb_right = cb + 2;
    std::uint64_t cb_left;
    int k;
    if (c != kHiddenBit || q == kMinQ) {
        cb_left = cb - 2;
        k = floor_log10_pow2(q);
    } else {
        cb_left = cb - 1;
        k = floor_log10_three_quarters_pow2(q);
    }
    const int h = q + floor_log2_pow10(-k) + 33;
    const std::uint64_t g = kScales[static_cast<std::size_t>(k - kMinK)];
    const std::uint32_t vb = round_to_odd(g, cb << h);
    const std::uint32_t vb_left = round_to_odd(g, cb_left << h);
    const std::uint32_t vb_right = round_to_odd(g, cb_right << h);
    const auto [digits, shorter] = choose_shortest(vb, vb_left, vb_right, open);
    return {digits, k + shorter};
}

}  // namespace

Float32Digits shortest_float32_digits(float v) {
    const auto bits = std::bit_cast<std::uint32_t>(v);  // the sign bit is not looked at
    const std::uint32_t fraction = bits & (kHiddenBit - 1);
    const int biased = static_cast<int>((bits >> 23) & 0xff);
    Float32Digits d{};
    if (biased == 0) {
        d = to_decimal(kMinQ, fraction);
    } else {
        const int minus_q = 150 - biased;
        const std::uint32_t c = kHiddenBit | fraction;
        // Tested without branches: whether a value is at least one falls at
        // random for embeddings, a whole number hardly ever.
        const int shift = minus_q & 31;
        const bool whole = (0 < minus_q) & (minus_q < 24) & ((c >> shift) << shift == c);
        if (whole) {
            d = {c >> shift, 0};  // a whole number below 2^24: its own digits
        } else {
            d = to_decimal(-minus_q, c);
        }
    }
    while (d.digits != 0 && d.digits % 10 == 0) {
        d.digits /= 10;
        ++d.exponent;
    }
    return d;
}

}  // namespace zelk_core
