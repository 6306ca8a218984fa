#pragma once
// The shortest digits of a double from 0.1 up to 1, the range of nearly
// every ranking score, written as "0.d...d": the text std::to_chars gives it
// (the fewest digits that read back as the same double, the nearest of them,
// a tie to the even one), in a few integer multiplications. A hybrid answer
// prints one such number per hit, and to_chars' general machinery was most
// of the time it took to write one.

namespace zelk_core {

// Writes v, 0.1 <= v < 1, at `out` (at most 19 bytes); returns the end.
char* write_unit_fraction(char* out, double v);

}  // namespace zelk_core
