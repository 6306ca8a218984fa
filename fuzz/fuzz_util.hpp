#pragma once
// Shared by the fuzz targets: a failed invariant prints what went wrong and
// aborts, which libFuzzer reports as a crash and saves the input for.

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
// (inputs may hold token hashes and e-mail addresses).
inline std::size_t longest_copied_run(std::string_view message, std::string_view input) {
    std::size_t best = 0;
    for (std::size_t i = 0; i < message.size(); ++i) {
        // Grow the run starting at i while it still occurs in the input.
        std::size_t len = best + 1;
        while (i + len <= message.size() && input.find(message.substr(i, len)) != std::string_view::npos) {
            best = len;
            ++len;
        }
    }
    return best;
}

}  // namespace zelk_fuzz
