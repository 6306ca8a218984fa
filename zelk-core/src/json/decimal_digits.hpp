#pragma once
// Decimal digits of whole numbers, for the writers that lay numbers out by
// hand (float and score digits, hybrid answers' keys).

#include <bit>
#include <cstdint>
#include <cstring>

namespace zelk_core {

// "00" .. "99".
inline constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// d < 10^8 as eight digits with leading zeros, at out[0..7].
inline void eight_digits(char* out, std::uint32_t d) {
    const std::uint32_t high4 = d / 10000;
    const std::uint32_t low4 = d - high4 * 10000;
    std::memcpy(out, kDigitPairs + 2 * (high4 / 100), 2);
    std::memcpy(out + 2, kDigitPairs + 2 * (high4 % 100), 2);
    std::memcpy(out + 4, kDigitPairs + 2 * (low4 / 100), 2);
    std::memcpy(out + 6, kDigitPairs + 2 * (low4 % 100), 2);
}

// d < 10^9 as nine digits with leading zeros, at out[0..8].
inline void nine_digits(char* out, std::uint32_t d) {
    const std::uint32_t top = d / 100000000;
    out[0] = static_cast<char>('0' + top);
    eight_digits(out + 1, d - top * 100000000);
}

// The number of decimal digits of d (1 for 0).
inline int digit_count(std::uint32_t d) {
    static constexpr std::uint32_t kPowers[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000,
                                                1000000000};
    const int t = (std::bit_width(d) * 1233) >> 12;  // the count, or one more
    return t + (d >= kPowers[t] ? 1 : 0) + (d == 0 ? 1 : 0);
}

}  // namespace zelk_core
