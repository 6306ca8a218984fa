// Throughput of the embedding dot-product kernel against a plain copy of the
// same bytes. Build and run with bench/kernel_bench.sh.
//
// The vectors are allocated one by one, as the arena stores them (one
// 64-byte aligned block per node), so the kernel reads them through a table
// of pointers. Each figure is the best of several rounds, in GB/s of
// embedding bytes read; "ratio" divides by the copy's rate (bytes copied per
// second) on the same bytes. The split over threads uses ZELK_THREADS, else
// every core.

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "retrieval/vector_kernel.hpp"

using namespace zelk_core;

namespace {

constexpr std::size_t D = kKernelDims;

struct alignas(64) Vec {
    std::array<float, D> v;
};

template <class F>
double best_seconds(int rounds, F&& f) {
    double best = 1e30;
    for (int r = 0; r < rounds; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        const auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
    }
    return best;
}

// For comparison only: the AVX-512 path with the 16 lanes loaded by gathers
// (absolute addresses as 64-bit indices, 8 per gather) instead of loads and
// a transpose.
__attribute__((target("avx512f"))) void gather_block16(const float* q, const float* const* rows, float init,
                                                        float* out) {
    const __m512i lo = _mm512_loadu_si512(rows);
    const __m512i hi = _mm512_loadu_si512(rows + 8);
    __m512 acc = _mm512_set1_ps(init);
    for (std::size_t i = 0; i < D; ++i) {
        const __m512i off = _mm512_set1_epi64(static_cast<long long>(i * sizeof(float)));
        const __m256 a = _mm512_i64gather_ps(_mm512_add_epi64(lo, off), nullptr, 1);
        const __m256 b = _mm512_i64gather_ps(_mm512_add_epi64(hi, off), nullptr, 1);
        const __m512 t = _mm512_castpd_ps(
            _mm512_insertf64x4(_mm512_castpd256_pd512(_mm256_castps_pd(a)), _mm256_castps_pd(b), 1));
        acc = _mm512_add_ps(acc, _mm512_mul_ps(t, _mm512_set1_ps(q[i])));
    }
    _mm512_storeu_ps(out, acc);
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);

    std::vector<std::unique_ptr<Vec>> owned;
    std::vector<const float*> ptrs;
    for (std::size_t j = 0; j < n; ++j) {
        owned.push_back(std::make_unique<Vec>());
        for (float& x : owned.back()->v) x = unit(rng);
        ptrs.push_back(owned.back()->v.data());
    }
    std::vector<float> q(D);
    for (float& x : q) x = unit(rng);
    const double bytes = double(n) * D * sizeof(float);

    // The copy: the same number of bytes, contiguous source and destination.
    std::vector<float> src(n * D, 1.0f), dst(n * D, 0.0f);
    const double copy_s = best_seconds(rounds, [&] { std::memcpy(dst.data(), src.data(), n * D * sizeof(float)); });
    const double copy_gbs = bytes / copy_s / 1e9;
    std::printf("vectors %zu (%.0f MB), best of %d\n", n, bytes / 1e6, rounds);
    std::printf("%-28s %7.2f GB/s\n", "memcpy", copy_gbs);

    std::vector<float> out(n), ref(n), norms(n);
    for (std::size_t j = 0; j < n; ++j) ref[j] = dot_scalar(q.data(), ptrs[j], -0.0f);
    auto report = [&](const char* name, double s, bool exact) {
        const double gbs = bytes / s / 1e9;
        std::printf("%-28s %7.2f GB/s  ratio %.2f%s\n", name, gbs, gbs / copy_gbs, exact ? "" : "  RESULTS DIFFER");
    };
    for (KernelLevel level : {KernelLevel::Scalar, KernelLevel::Avx2, KernelLevel::Avx512}) {
        if (!kernel_level_supported(level)) {
            std::printf("%-28s not supported here\n", kernel_level_name(level));
            continue;
        }
        const double s =
            best_seconds(rounds, [&] { dot_many(level, q.data(), ptrs.data(), n, -0.0f, out.data()); });
        char name[64];
        std::snprintf(name, sizeof name, "dot_many %s", kernel_level_name(level));
        report(name, s, std::memcmp(out.data(), ref.data(), n * sizeof(float)) == 0);
        const double s2 =
            best_seconds(rounds, [&] { dot_and_norm_many(level, q.data(), ptrs.data(), n, out.data(), norms.data()); });
        std::snprintf(name, sizeof name, "dot_and_norm_many %s", kernel_level_name(level));
        report(name, s2, true);
        if (scan_threads() > 1) {
            const double s3 = best_seconds(
                rounds, [&] { dot_many(level, scan_threads(), q.data(), ptrs.data(), n, -0.0f, out.data()); });
            std::snprintf(name, sizeof name, "dot_many %s, %zu threads", kernel_level_name(level), scan_threads());
            report(name, s3, std::memcmp(out.data(), ref.data(), n * sizeof(float)) == 0);
        }
    }
    if (kernel_level_supported(KernelLevel::Avx512)) {
        const std::size_t m = n / 16 * 16;
        const double s = best_seconds(rounds, [&] {
            for (std::size_t j = 0; j < m; j += 16) gather_block16(q.data(), ptrs.data() + j, -0.0f, out.data() + j);
        });
        report("gather avx512 (comparison)", s * double(n) / double(m),
               std::memcmp(out.data(), ref.data(), m * sizeof(float)) == 0);
    }
    return 0;
}
