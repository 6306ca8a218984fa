#pragma once
// Pieces of the small keyed hashes of hot tables (BM25 terms, interned
// texts): unaligned loads, a folded 128-bit multiply, and per-process seeds.

#include <cstdint>
#include <cstring>

namespace zelk_core {

__extension__ using U128 = unsigned __int128;

// The two halves of the 128-bit product, folded.
inline std::uint64_t fold_multiply(std::uint64_t x, std::uint64_t y) {
    const U128 m = static_cast<U128>(x) * y;
    return static_cast<std::uint64_t>(m) ^ static_cast<std::uint64_t>(m >> 64);
}

// Keyed per process (from where the program was loaded), so texts cannot be
// chosen in advance to pile onto one probe sequence.
inline std::uint64_t process_seed(std::uint64_t salt) {
    static const char anchor = 0;
    return fold_multiply(reinterpret_cast<std::uintptr_t>(&anchor) ^ salt, 0x9E3779B97F4A7C15ull) | 1;
}

inline std::uint64_t load64(const char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline std::uint64_t load32(const char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

}  // namespace zelk_core
