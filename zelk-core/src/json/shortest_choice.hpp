#pragma once
// The last step of the shortest-digits method (R. Giulietti's "Schubfach"),
// shared by the digits of 32-bit floats and of ranking scores. It is given a
// value and the ends of the interval of values that read back as it, each
// scaled by 10^-k with two more bits and "rounded to odd" (the floor, with
// the lowest bit set when anything was dropped), where 10^k is the largest
// power of ten not above the interval's width. The interval then holds at
// least one multiple of 10^k and at most one of 10^(k+1); the shortest digits
// are that multiple of 10^(k+1) when there is one, else whichever of the
// multiples of 10^k around the value lies in the interval, else the nearer of
// the two (a tie goes to the even one).

#include <cstdint>

namespace zelk_core {

template <class U>  // std::uint32_t or std::uint64_t
struct ShortestChoice {
    U digits;      // in units of 10^(k + shorter); trailing zeros possible
    bool shorter;  // whether the digits are a multiple of 10^(k+1)
};

// `open`: 1 when the interval leaves its ends out (an odd significand), else 0.
template <class U>
inline ShortestChoice<U> choose_shortest(U vb, U vb_left, U vb_right, U open) {
    const U s = vb >> 2;
    // The choices below are made with arithmetic rather than branches: for
    // values such as embeddings or scores they fall at random, and a
    // mispredicted branch costs more than computing every candidate.
    const U down_tens = s / 10;
    const U down = 10 * down_tens;
    const U up = down + 10;
    const bool down_in = vb_left + open <= down << 2;
    const bool up_in = (up << 2) + open <= vb_right;
    // A multiple of ten, one digit shorter, when exactly one of those around
    // s lies in the interval (down is not a candidate when it is 0).
    const bool shorter = (s >= 10) & (down_in != up_in);
    const U t = s + 1;
    const bool s_in = vb_left + open <= s << 2;
    const bool t_in = (t << 2) + open <= vb_right;
    const auto against_middle = static_cast<std::int64_t>(vb) - static_cast<std::int64_t>((s + t) << 1);
    const bool s_nearer = (against_middle < 0) | ((against_middle == 0) & ((s & 1) == 0));
    // Whichever of s and t lies in the interval, else the nearer.
    const bool take_s = (s_in & !t_in) | ((s_in == t_in) & s_nearer);
    const U keep_shorter = U{0} - static_cast<U>(shorter);
    return {static_cast<U>(((down_tens + up_in) & keep_shorter) | ((t - take_s) & ~keep_shorter)), shorter};
}

}  // namespace zelk_core
