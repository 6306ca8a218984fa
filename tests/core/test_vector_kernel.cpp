#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "check.hpp"
#include "graph/node.hpp"
#include "retrieval/vector_kernel.hpp"

using namespace zelk_core;

static_assert(kKernelDims == kEmbeddingDims);

namespace {

constexpr std::size_t D = kKernelDims;
constexpr KernelLevel kAllLevels[] = {KernelLevel::Scalar, KernelLevel::Avx2, KernelLevel::Avx512};

std::uint32_t bits_of(float f) {
    std::uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

// Same result: identical bits, or both NaN (which NaN payload survives a sum
// of two NaNs depends on operand order, and nothing reads payloads).
bool same(float a, float b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return bits_of(a) == bits_of(b);
}

// The loop every path must reproduce, written out independently of the
// library's own reference.
float plain_loop(const float* a, const float* b, float init) {
    float s = init;
    for (std::size_t i = 0; i < D; ++i) s = s + a[i] * b[i];
    return s;
}

// Values of every kind: ordinary ones, magnitudes wide enough that products
// overflow to infinity or fall into the denormal range, denormals, signed
// zeros, infinities and NaNs. `special` is the share of non-ordinary values.
float draw(std::mt19937& rng, double special) {
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    std::uniform_real_distribution<double> coin(0.0, 1.0);
    if (coin(rng) >= special) {
        std::uniform_int_distribution<int> exp(-70, 70);
        return std::ldexp(unit(rng), coin(rng) < 0.5 ? 0 : exp(rng));
    }
    switch (std::uniform_int_distribution<int>(0, 6)(rng)) {
        case 0:
            return 0.0f;
        case 1:
            return -0.0f;
        case 2:
            return std::numeric_limits<float>::infinity();
        case 3:
            return -std::numeric_limits<float>::infinity();
        case 4:
            return std::numeric_limits<float>::quiet_NaN();
        default:
            return unit(rng) * std::numeric_limits<float>::denorm_min() * 1000.0f;
    }
}

// n vectors in one buffer; every third one starts one float past a 64-byte
// boundary so unaligned loads are exercised too.
struct Batch {
    std::vector<float> store;
    std::vector<const float*> ptrs;
};

Batch make_batch(std::mt19937& rng, std::size_t n) {
    Batch b;
    b.store.resize((n + 1) * (D + 16));
    float* base = b.store.data();
    while (reinterpret_cast<std::uintptr_t>(base) % 64 != 0) ++base;
    for (std::size_t j = 0; j < n; ++j) {
        float* v = base + j * (D + 16) + (j % 3 == 2 ? 1 : 0);
        // Most vectors hold ordinary values only (a single NaN or infinity
        // decides a whole sum); some hold a sprinkling of every kind.
        const double special = j % 4 == 0 ? 0.02 : (j % 4 == 1 ? 0.3 : 0.0);
        for (std::size_t i = 0; i < D; ++i) v[i] = draw(rng, special);
        b.ptrs.push_back(v);
    }
    return b;
}

std::vector<float> make_query(std::mt19937& rng, double special) {
    std::vector<float> q(D);
    for (auto& x : q) x = draw(rng, special);
    return q;
}

constexpr float kSentinel = 12345.0f;
constexpr std::size_t kSlack = 40;  // results past n must stay untouched

void check_dots(KernelLevel level, const float* q, const Batch& b, float init) {
    const std::size_t n = b.ptrs.size();
    std::vector<float> out(n + kSlack, kSentinel);
    dot_many(level, q, b.ptrs.data(), n, init, out.data());
    int bad = 0;
    for (std::size_t j = 0; j < n; ++j) {
        const float want = plain_loop(q, b.ptrs[j], init);
        if (!same(out[j], want) || !same(dot_scalar(q, b.ptrs[j], init), want)) {
            if (++bad <= 3)
                std::fprintf(stderr, "  %s n=%zu j=%zu init=%g: got %08x want %08x\n", kernel_level_name(level), n, j,
                             double(init), bits_of(out[j]), bits_of(want));
        }
    }
    CHECK_EQ(bad, 0);
    for (std::size_t j = n; j < n + kSlack; ++j) CHECK(bits_of(out[j]) == bits_of(kSentinel));
}

void check_dot_and_norms(KernelLevel level, const float* q, const Batch& b) {
    const std::size_t n = b.ptrs.size();
    std::vector<float> dots(n + kSlack, kSentinel), norms(n + kSlack, kSentinel);
    dot_and_norm_many(level, q, b.ptrs.data(), n, dots.data(), norms.data());
    int bad = 0;
    for (std::size_t j = 0; j < n; ++j) {
        const float* v = b.ptrs[j];
        if (!same(dots[j], plain_loop(q, v, 0.0f)) || !same(norms[j], plain_loop(v, v, 0.0f))) ++bad;
    }
    CHECK_EQ(bad, 0);
    for (std::size_t j = n; j < n + kSlack; ++j) {
        CHECK(bits_of(dots[j]) == bits_of(kSentinel));
        CHECK(bits_of(norms[j]) == bits_of(kSentinel));
    }
}

std::vector<KernelLevel> supported_levels() {
    std::vector<KernelLevel> out;
    for (KernelLevel l : kAllLevels) {
        if (kernel_level_supported(l)) {
            out.push_back(l);
        } else {
            std::printf("vector kernel: %s not supported by this CPU, its tests are skipped\n", kernel_level_name(l));
        }
    }
    return out;
}

}  // namespace

TEST(kernel_levels_are_ordered_and_named) {
    CHECK(kernel_level_supported(KernelLevel::Scalar));
    CHECK(kernel_level_supported(best_kernel_level()));
    if (best_kernel_level() == KernelLevel::Avx512) CHECK(kernel_level_supported(KernelLevel::Avx2));
    CHECK(std::strcmp(kernel_level_name(KernelLevel::Scalar), "scalar") == 0);
    CHECK(std::strcmp(kernel_level_name(KernelLevel::Avx2), "avx2") == 0);
    CHECK(std::strcmp(kernel_level_name(KernelLevel::Avx512), "avx512") == 0);
}

// Every path against the plain loop, for batch sizes around each path's
// block widths (8 and 16 per register, 16 and 32 per call), so full blocks,
// padded tails and both together are covered.
TEST(every_path_matches_the_plain_loop_bit_for_bit) {
    std::mt19937 rng(20240611);
    const float inits[] = {-0.0f, 0.0f, 1.5f, -3.0e30f};
    for (std::size_t n : {0, 1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 47, 100}) {
        const Batch b = make_batch(rng, n);
        const std::vector<float> queries[] = {make_query(rng, 0.0), make_query(rng, 0.01), make_query(rng, 0.2)};
        for (KernelLevel level : supported_levels()) {
            for (const auto& q : queries) {
                for (float init : inits) check_dots(level, q.data(), b, init);
                check_dot_and_norms(level, q.data(), b);
            }
        }
    }
}

TEST(default_entry_points_match_the_plain_loop) {
    std::mt19937 rng(7);
    const Batch b = make_batch(rng, 100);
    const std::vector<float> q = make_query(rng, 0.01);
    std::vector<float> out(100), dots(100), norms(100);
    dot_many(q.data(), b.ptrs.data(), 100, -0.0f, out.data());
    dot_and_norm_many(q.data(), b.ptrs.data(), 100, dots.data(), norms.data());
    for (std::size_t j = 0; j < 100; ++j) {
        CHECK(same(out[j], plain_loop(q.data(), b.ptrs[j], -0.0f)));
        CHECK(same(dots[j], plain_loop(q.data(), b.ptrs[j], 0.0f)));
        CHECK(same(norms[j], plain_loop(b.ptrs[j], b.ptrs[j], 0.0f)));
    }
}

// Hand-made vectors whose answers differ under the usual shortcuts: a fused
// multiply-add, a reordered (tree or strided) sum, flushing denormals to
// zero, or losing the sign of a zero. Each is one vector of a batch of 37 so
// that it sits at a different lane of every path.
TEST(order_rounding_denormals_and_signed_zeros_are_kept) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::size_t, float>> v;  // non-zero entries of the vector
        float q_fill;                                   // query value everywhere
        float init;
        float want;
    };
    const float a = 1.0f + std::ldexp(1.0f, -12);  // a*a = 1 + 2^-11 + 2^-24, rounds to 1 + 2^-11
    const float tiny = std::ldexp(1.0f, -140);     // denormal
    const std::vector<Case> cases = {
        // Rounded product then add gives 0; a fused one would keep 2^-24.
        {"unfused", {{0, a}}, 0.0f, -(1.0f + std::ldexp(1.0f, -11)), 0.0f},
        // 1e8 + 1 rounds back to 1e8, then -1e8 leaves 0; any other grouping
        // keeps the 1.
        {"in_order", {{0, 1e8f}, {1, 1.0f}, {2, -1e8f}}, 1.0f, 0.0f, 0.0f},
        {"in_order_far", {{3, 1e8f}, {700, 1.0f}, {767, -1e8f}}, 1.0f, 0.0f, 0.0f},
        // Denormal terms add up instead of being flushed.
        {"denormals", {{5, tiny}, {6, tiny}, {400, tiny}}, 1.0f, 0.0f, 3.0f * tiny},
        // -0 start and only -0 products stays -0; a +0 start gives +0.
        {"negative_zero", {}, -0.0f, -0.0f, -0.0f},
        {"positive_zero", {}, -0.0f, 0.0f, 0.0f},
        // inf - inf in the running sum is NaN, though the later terms vanish.
        {"inf_minus_inf", {{0, 3e38f}, {1, 3e38f}, {2, -3e38f}, {3, -3e38f}}, 10.0f, 0.0f,
         std::numeric_limits<float>::quiet_NaN()},
    };
    for (const Case& c : cases) {
        std::vector<float> q(D, c.q_fill);
        if (c.name == std::string("unfused")) q[0] = a;
        // With a query of -0 everywhere, every product with the +0 entries
        // is -0.
        std::vector<float> v(D, 0.0f);
        for (auto [i, x] : c.v) v[i] = x;
        std::vector<std::vector<float>> others(36, std::vector<float>(D, 0.25f));
        for (std::size_t pos : {0, 5, 15, 16, 31, 36}) {
            std::vector<const float*> ptrs;
            for (std::size_t j = 0, o = 0; j < 37; ++j) ptrs.push_back(j == pos ? v.data() : others[o++].data());
            CHECK(same(plain_loop(q.data(), v.data(), c.init), c.want));
            for (KernelLevel level : supported_levels()) {
                std::vector<float> out(37);
                dot_many(level, q.data(), ptrs.data(), 37, c.init, out.data());
                if (!same(out[pos], c.want))
                    std::fprintf(stderr, "  %s %s pos %zu: got %08x\n", c.name, kernel_level_name(level), pos,
                                 bits_of(out[pos]));
                CHECK(same(out[pos], c.want));
            }
        }
    }
}

// A batch large enough to be split over threads gives, for any number of
// threads, the bits one thread gives: each result is computed whole by one
// thread. Sizes put the range ends inside and at the edge of blocks.
TEST(split_over_threads_changes_no_bit) {
    std::mt19937 rng(99);
    for (std::size_t n : {std::size_t{8191}, std::size_t{3 * 4096 + 5}, std::size_t{4 * 4096 + 16}}) {
        const Batch b = make_batch(rng, n);
        const std::vector<float> q = make_query(rng, 0.01);
        for (KernelLevel level : supported_levels()) {
            // One thread's answers (the overloads without a thread count).
            std::vector<float> want_dots(n), want_cos_dots(n), want_norms(n);
            dot_many(level, q.data(), b.ptrs.data(), n, -0.0f, want_dots.data());
            dot_and_norm_many(level, q.data(), b.ptrs.data(), n, want_cos_dots.data(), want_norms.data());
            for (std::size_t threads : {1, 2, 3, 7}) {
                std::vector<float> out(n + kSlack, kSentinel), dots(n + kSlack, kSentinel), norms(n + kSlack, kSentinel);
                dot_many(level, threads, q.data(), b.ptrs.data(), n, -0.0f, out.data());
                dot_and_norm_many(level, threads, q.data(), b.ptrs.data(), n, dots.data(), norms.data());
                int bad = 0;
                for (std::size_t j = 0; j < n; ++j) {
                    if (!same(out[j], want_dots[j]) || !same(dots[j], want_cos_dots[j]) || !same(norms[j], want_norms[j]))
                        ++bad;
                    if (j % 97 == 0 && !same(out[j], plain_loop(q.data(), b.ptrs[j], -0.0f))) ++bad;
                }
                CHECK_EQ(bad, 0);
                for (std::size_t j = n; j < n + kSlack; ++j) {
                    CHECK(bits_of(out[j]) == bits_of(kSentinel));
                    CHECK(bits_of(dots[j]) == bits_of(kSentinel));
                    CHECK(bits_of(norms[j]) == bits_of(kSentinel));
                }
            }
        }
    }
    CHECK(scan_threads() >= 1 && scan_threads() <= kMaxScanThreads);
}

TEST(threads_setting_reads_a_positive_decimal_or_falls_back_to_the_cores) {
    struct Case {
        const char* text;
        std::size_t cores;
        std::size_t want;
    };
    const Case cases[] = {
        {nullptr, 2, 2}, {"1", 2, 1},   {"3", 2, 3},    {"0", 2, 2},     {"-1", 2, 2},   {"", 4, 4},
        {"2x", 2, 2},    {" 2", 4, 4},  {"1000", 2, kMaxScanThreads},    {nullptr, 0, 1}, {nullptr, 500, kMaxScanThreads},
        {"99999999999999999999999", 2, 2},
    };
    for (const Case& c : cases) {
        const std::size_t got = threads_setting(c.text, c.cores);
        if (got != c.want) std::fprintf(stderr, "  \"%s\" cores %zu: got %zu\n", c.text ? c.text : "(unset)", c.cores, got);
        CHECK_EQ(got, c.want);
    }
}
