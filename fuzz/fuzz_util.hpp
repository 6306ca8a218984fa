#pragma once
// Shared by the fuzz targets: a failed invariant prints what went wrong and
// aborts, which libFuzzer reports as a crash and saves the input for.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace zelk_fuzz {

[[noreturn]] inline void fail(const char* what, std::string_view a = {}, std::string_view b = {}) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    if (!a.empty()) std::fprintf(stderr, "  first:  %.*s\n", static_cast<int>(a.size()), a.data());
    if (!b.empty()) std::fprintf(stderr, "  second: %.*s\n", static_cast<int>(b.size()), b.data());
    std::abort();
}

#define ZELK_FUZZ_REQUIRE(cond, ...) \
    do {                             \
        if (!(cond)) ::zelk_fuzz::fail(#cond __VA_OPT__(, ) __VA_ARGS__); \
    } while (0)

// Longest run of bytes that `message` copies from `input`, so that a refusal
// can be checked to quote no more than a short excerpt of what it refused
// (inputs may hold token hashes and e-mail addresses). Plain loops without
// coverage or comparison hooks: were the fuzzer to see these comparisons it
// would learn the message texts and feed them back as input.
__attribute__((no_sanitize("coverage", "address"))) inline bool occurs_in(std::string_view needle, std::string_view hay) {
    if (needle.size() > hay.size()) return false;
    for (std::size_t i = 0; i + needle.size() <= hay.size(); ++i) {
        std::size_t k = 0;
        while (k < needle.size() && hay[i + k] == needle[k]) ++k;
        if (k == needle.size()) return true;
    }
    return false;
}

// True when some run of `len` bytes of `message` occurs in `input`: the quick
// test, run before the exact measure below.
__attribute__((no_sanitize("coverage", "address"))) inline bool copies_run_of(std::string_view message, std::string_view input,
                                                                 std::size_t len) {
    for (std::size_t i = 0; i + len <= message.size(); ++i)
        if (occurs_in(message.substr(i, len), input)) return true;
    return false;
}

__attribute__((no_sanitize("coverage", "address"))) inline std::size_t longest_copied_run(std::string_view message,
                                                                             std::string_view input,
                                                                             std::size_t* where = nullptr) {
    std::size_t best = 0;
    for (std::size_t i = 0; i < message.size(); ++i) {
        // Grow the run starting at i while it still occurs in the input.
        std::size_t len = best + 1;
        while (i + len <= message.size() && occurs_in(message.substr(i, len), input)) {
            best = len;
            if (where) *where = i;
            ++len;
        }
    }
    return best;
}

// Well-formed UTF-8: shortest forms only, no surrogates, nothing past U+10FFFF.
inline bool is_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        std::uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1Fu) : n == 3 ? (c & 0x0Fu) : (c & 0x07u);
        for (std::size_t k = 1; k < n; ++k) {
            const auto b = static_cast<unsigned char>(s[i + k]);
            if ((b & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (b & 0x3Fu);
        }
        static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n;
    }
    return true;
}

}  // namespace zelk_fuzz
