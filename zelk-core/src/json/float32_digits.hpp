#pragma once
// The shortest decimal digits of a 32-bit float: the fewest digits that read
// back as the same 32-bit value, and of those the nearest to it (an exact
// tie between two goes to the even one). These are the digits std::to_chars
// gives a float; a snapshot's embeddings are tens of millions of floats, and
// this does it in a few multiplications without to_chars' general machinery.
// Every finite float has been checked against std::to_chars (see the core
// tests' exhaustive mode).

#include <cstdint>

namespace zelk_core {

struct Float32Digits {
    std::uint32_t digits;  // no trailing zeros, at most 9 digits
    int exponent;          // the value is digits x 10^exponent
};

// For a finite float other than zero; the digits of its magnitude.
Float32Digits shortest_float32_digits(float v);

}  // namespace zelk_core
