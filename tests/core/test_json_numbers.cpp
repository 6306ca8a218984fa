#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <vector>
#include <string>
#include <thread>

#include "check.hpp"
#include "json/decimal_digits.hpp"
#include "json/json_writer.hpp"

using namespace zelk_core;

namespace {

// The number format from its definition: the shortest round-trip digits
// d1..dn of 0.d1..dn x 10^k, laid out positionally for -6 < k <= 21 (an
// integer with ".0"), else as d1.d2..dn e(k-1).
template <class F>
std::string reference(F v) {
    if (!std::isfinite(v)) return "null";
    if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v < 0 ? -v : v, std::chars_format::scientific);
    std::string sci(buf, r.ptr);
    const std::size_t e = sci.find('e');
    std::string digits;
    for (std::size_t i = 0; i < e; ++i)
        if (sci[i] != '.') digits += sci[i];
    const int n = static_cast<int>(digits.size());
    const int k = std::stoi(sci.substr(e + 1)) + 1;
    std::string out = v < 0 ? "-" : "";
    if (n <= k && k <= 21) return out + digits + std::string(static_cast<std::size_t>(k - n), '0') + ".0";
    if (0 < k && k <= 21) return out + digits.substr(0, static_cast<std::size_t>(k)) + "." + digits.substr(static_cast<std::size_t>(k));
    if (-6 < k && k <= 0) return out + "0." + std::string(static_cast<std::size_t>(-k), '0') + digits;
    out += digits[0];
    if (n > 1) out += "." + digits.substr(1);
    return out + "e" + std::to_string(k - 1);
}

template <class F>
std::string appended(F v) {
    std::string s;
    if constexpr (sizeof(F) == 8) append_double(s, v); else append_float32(s, v);
    return s;
}

}  // namespace

TEST(json_numbers_match_their_definition) {
    // Random bit patterns (every exponent), values spread over the decades
    // around the positional range's edges, integers, and short decimals.
    std::mt19937_64 rng(99);
    int mismatches = 0;
    auto check_both = [&](double d) {
        if (appended(d) != reference(d)) ++mismatches;
        const float f = static_cast<float>(d);
        if (appended(f) != reference(f)) ++mismatches;
        char buf[kMaxNumberChars];
        if (std::string(buf, write_double(buf, d)) != reference(d)) ++mismatches;
    };
    for (int i = 0; i < 200000; ++i) {
        check_both(std::bit_cast<double>(rng()));
        const double decade = std::pow(10.0, static_cast<double>(static_cast<int>(rng() % 30) - 8));
        check_both(decade * std::uniform_real_distribution<double>(1.0, 10.0)(rng));
        check_both(-static_cast<double>(rng() % 100000000000000000ull));
        check_both(static_cast<double>(rng() % 100000) / 1000.0);
    }
    for (double edge : {1e-4, 9.999999999999999e-5, 1e15, 999999999999999.9, 1e-6, 1e-7, 1e21, 1e22, 0.1, 1.0, 5e-324})
        for (double v : {edge, -edge, std::nextafter(edge, 0.0), std::nextafter(edge, 1e300)}) check_both(v);
    CHECK_EQ(mismatches, 0);
}

TEST(float32_lists_read_as_their_values_one_by_one) {
    // Embedding-like values with the rare ones scattered among them: integers
    // (no ".0" from the plain form), exponent forms just inside the plain
    // range, values outside it, zeros and non-finite values, at the start,
    // middle and end of a batch and across batch edges.
    std::mt19937_64 rng(7);
    std::normal_distribution<float> normal;
    const float rare[] = {1.0f, -3.0f, 1e-4f, 0.0001f, 2e-4f, 1e6f, 9999999.0f, 1e7f, 1e-7f, 0.0f, -0.0f,
                          std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN(), 1e-45f};
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, kFloat32ListBatch - 1, kFloat32ListBatch,
                          kFloat32ListBatch + 1, std::size_t{768}}) {
        for (int round = 0; round < 40; ++round) {
            std::vector<float> v(n);
            for (float& x : v) x = normal(rng);
            for (std::size_t k = 0; n && k < static_cast<std::size_t>(round % 4); ++k) {
                const std::size_t at = round % 3 == 0 ? (k == 0 ? 0 : n - 1) : rng() % n;
                v[at] = rare[rng() % std::size(rare)];
            }
            std::string want;
            for (std::size_t i = 0; i < n; ++i) {
                if (i) want += ',';
                append_float32(want, v[i]);
            }
            std::string room(n * (kMaxNumberChars + 1) + 1, '\0');
            const char* end = write_float32_list(room.data(), v.data(), n);
            const char* begin = room.data();
            CHECK_EQ(std::string(begin, end), want);
        }
    }
}

TEST(float32_text_matches_to_chars_for_every_exponent) {
    // 32-bit floats get their digits from a formatter of our own, so every
    // exponent (subnormals included) is tried with the significands at its
    // ends and a spread between them, of both signs, and the smallest
    // subnormals one by one, against the text built from to_chars' digits.
    // ZELK_EVERY_FLOAT32=1 tries all 2^32 bit patterns as well (a few
    // minutes on two cores).
    const bool every = std::getenv("ZELK_EVERY_FLOAT32") != nullptr;
    const std::uint64_t stride = every ? 1 : 9973;  // a prime, so the sampled low bits vary
    std::atomic<std::uint64_t> mismatches{0};
    auto run = [&](std::uint64_t first, std::uint64_t step) {
        char buf[kMaxNumberChars];
        auto check = [&](std::uint32_t bits) {
            const float f = std::bit_cast<float>(bits);
            const std::string ours(buf, write_float32(buf, f));
            if (ours != reference(f) && mismatches++ < 5)
                std::fprintf(stderr, "float32 %08x: %s, expected %s\n", bits, ours.c_str(), reference(f).c_str());
        };
        for (std::uint64_t b = first; b < (std::uint64_t{1} << 32); b += step) check(static_cast<std::uint32_t>(b));
        if (first != 0) return;
        for (std::uint32_t sign : {0u, 0x80000000u})
            for (std::uint32_t exponent = 0; exponent < 256; ++exponent)
                for (std::uint32_t fraction : {0u, 1u, 2u, 3u, 0x400000u, 0x7ffffeu, 0x7fffffu})
                    check(sign | exponent << 23 | fraction);
        // The smallest subnormals, where the digits are fewest.
        for (std::uint32_t fraction = 1; fraction < 4096; ++fraction) check(fraction);
    };
    const unsigned threads = every ? std::max(1u, std::thread::hardware_concurrency()) : 1;
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) pool.emplace_back(run, t * stride, threads * stride);
    for (auto& t : pool) t.join();
    CHECK_EQ(mismatches.load(), std::uint64_t{0});
}

// The hybrid answer sizes its keys' digits with digit_count before writing
// them with to_chars, so the two must agree for every value, 0 included; and
// the fixed-width writers must give to_chars' digits with leading zeros.
TEST(decimal_digit_helpers_agree_with_to_chars) {
    std::vector<std::uint32_t> values = {0, 1, 4294967295u};
    for (std::uint32_t p = 1; p <= 1000000000u; p *= 10) {
        values.push_back(p - 1);
        values.push_back(p);
        values.push_back(p + 1);
        if (p == 1000000000u) break;
    }
    std::mt19937 rng(7);
    for (int i = 0; i < 100000; ++i) values.push_back(static_cast<std::uint32_t>(rng()) >> (rng() % 32));
    int bad = 0;
    for (std::uint32_t v : values) {
        char want[16];
        const auto n = static_cast<int>(std::to_chars(want, want + sizeof want, v).ptr - want);
        if (digit_count(v) != n) ++bad;
        if (v < 1000000000u) {
            char nine[9];
            nine_digits(nine, v);
            const std::string padded = std::string(static_cast<std::size_t>(9 - n), '0') + std::string(want, n);
            if (std::string(nine, 9) != padded) ++bad;
            if (v < 100000000u) {
                char eight[8];
                eight_digits(eight, v);
                if (std::string(eight, 8) != padded.substr(1)) ++bad;
            }
        }
    }
    CHECK_EQ(bad, 0);
}
