#include "retrieval/vector_kernel.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "concurrency/parallel.hpp"

// The SIMD paths are compiled for their instruction sets function by
// function (target attributes), so the rest of the library stays baseline
// x86-64 and only a CPU that has the instructions ever runs them.
//
// Layout of the work: a block of W vectors (W = 8 per AVX2 register, 16 per
// AVX-512 register, times G registers in flight) is walked 8 dimensions at a
// time. The 8 dimensions of every vector of the block are loaded and
// transposed so that register t[k] holds dimension i+k of every vector, one
// vector per lane. Then, for k = 0..7 in order, acc = acc + t[k] * q[i+k]:
// every lane performs exactly the scalar loop's operations in the scalar
// loop's order, with a separate multiply and add (the build forbids
// contraction and no fused intrinsic is used here). G independent registers
// hide the latency of the add chain, which is 768 adds long per lane.

namespace zelk_core {

float dot_scalar(const float* a, const float* b, float init) {
    float s = init;
    for (std::size_t i = 0; i < kKernelDims; ++i) s = s + a[i] * b[i];
    return s;
}

namespace {

// One call computes the results of a fixed number of vectors; `norms` is
// written only by the variants that compute norms. `next` lists the vectors of
// the block that follows (null for the last one): each vector is a separate
// allocation, so the hardware prefetcher, which follows a few sequential
// streams, cannot see them coming, and the SIMD paths ask for them while
// they work on this block.
using BlockFn = void (*)(const float* q, const float* const* rows, const float* const* next, float init, float* dots,
                         float* norms);

// ---------------------------------------------------------------- scalar

// W vectors side by side, each summed in order in its own variable, so that
// the W (or 2W) add chains overlap instead of waiting on one another.
template <int W, bool Norm>
void scalar_block(const float* q, const float* const* rows, const float* const*, float init, float* dots,
                  float* norms) {
    const float* r[W];
    float d[W];
    float m[W];
    for (int w = 0; w < W; ++w) {
        r[w] = rows[w];
        d[w] = init;
        m[w] = 0.0f;
    }
    for (std::size_t i = 0; i < kKernelDims; ++i) {
#pragma GCC unroll 4
        for (int w = 0; w < W; ++w) {
            const float x = r[w][i];
            d[w] = d[w] + q[i] * x;
            if constexpr (Norm) m[w] = m[w] + x * x;
        }
    }
    for (int w = 0; w < W; ++w) {
        dots[w] = d[w];
        if constexpr (Norm) norms[w] = m[w];
    }
}

// ------------------------------------------------------------- prefetch

// A block walks its R vectors 8 dimensions (32 bytes) at a time, in 96 steps;
// each vector spans 48 cache lines. Each step asks for R / 2 lines of the
// next block, in address order (vector by vector, line by line), so the next
// block is fully requested by the time this one ends. Address order matters:
// consecutive vectors usually lie side by side in the embedding pool, and
// requests in that order look like one stream to the hardware prefetcher,
// which then runs ahead on its own; asking for the lines in the order the
// kernel reads them (across the vectors) scattered the requests and read at
// about half the rate. The lines go to L2, not L1: a block is 24 or 48 KiB,
// more than L1 holds next to the block being read. (Always inlined: GCC
// finds a function that only prefetches free of effects and drops calls to
// it.)
template <std::size_t R>
__attribute__((always_inline)) inline void prefetch_step(const float* const* next, std::size_t i) {
    static_assert(R % 2 == 0 && kKernelDims % 16 == 0);
    constexpr std::size_t kLines = kKernelDims / 16;
    if (!next) return;
    const std::size_t first = (i / 8) * (R / 2);
    for (std::size_t l = first; l < first + R / 2; ++l) __builtin_prefetch(next[l / kLines] + (l % kLines) * 16, 0, 2);
}

// ------------------------------------------------------------------ AVX2

#define ZELK_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

// Two rows' 4-float pieces side by side: [lo | hi].
ZELK_AVX2_INLINE __m256 load_pair(const float* lo, const float* hi) {
    return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(lo)), _mm_loadu_ps(hi), 1);
}

// 4x4 transpose inside each 128-bit half: out[k] lane j = a_j lane k.
ZELK_AVX2_INLINE void transpose4_halves(__m256 a0, __m256 a1, __m256 a2, __m256 a3, __m256* out) {
    const __m256 u0 = _mm256_unpacklo_ps(a0, a1);
    const __m256 u1 = _mm256_unpackhi_ps(a0, a1);
    const __m256 u2 = _mm256_unpacklo_ps(a2, a3);
    const __m256 u3 = _mm256_unpackhi_ps(a2, a3);
    out[0] = _mm256_shuffle_ps(u0, u2, 0x44);
    out[1] = _mm256_shuffle_ps(u0, u2, 0xEE);
    out[2] = _mm256_shuffle_ps(u1, u3, 0x44);
    out[3] = _mm256_shuffle_ps(u1, u3, 0xEE);
}

// t[k] lane j = r[j][i + k] for j, k in 0..7. Rows j and j+4 share a
// register (low and high half), so after the in-half transposes lane j
// belongs to row j.
ZELK_AVX2_INLINE void load_transposed8(const float* const* r, std::size_t i, __m256* t) {
#pragma GCC unroll 2
    for (std::size_t h = 0; h < 8; h += 4) {
        const std::size_t o = i + h;
        transpose4_halves(load_pair(r[0] + o, r[4] + o), load_pair(r[1] + o, r[5] + o),
                          load_pair(r[2] + o, r[6] + o), load_pair(r[3] + o, r[7] + o), t + h);
    }
}

template <int G, bool Norm>
__attribute__((target("avx2"))) void avx2_block(const float* q, const float* const* rows, const float* const* next,
                                                 float init, float* dots, float* norms) {
    __m256 acc[G];
    __m256 nacc[G];
    for (int g = 0; g < G; ++g) {
        acc[g] = _mm256_set1_ps(init);
        nacc[g] = _mm256_setzero_ps();
    }
    for (std::size_t i = 0; i < kKernelDims; i += 8) {
        prefetch_step<8 * G>(next, i);
#pragma GCC unroll 2
        for (int g = 0; g < G; ++g) {
            __m256 t[8];
            load_transposed8(rows + 8 * g, i, t);
#pragma GCC unroll 8
            for (int k = 0; k < 8; ++k) {
                const __m256 qk = _mm256_broadcast_ss(q + i + k);
                acc[g] = _mm256_add_ps(acc[g], _mm256_mul_ps(t[k], qk));
                if constexpr (Norm) nacc[g] = _mm256_add_ps(nacc[g], _mm256_mul_ps(t[k], t[k]));
            }
        }
    }
    for (int g = 0; g < G; ++g) {
        _mm256_storeu_ps(dots + 8 * g, acc[g]);
        if constexpr (Norm) _mm256_storeu_ps(norms + 8 * g, nacc[g]);
    }
}

// --------------------------------------------------------------- AVX-512

#define ZELK_AVX512_INLINE __attribute__((target("avx512f"), always_inline)) inline

// Four rows' 4-float pieces, one per 128-bit quarter.
ZELK_AVX512_INLINE __m512 load_quad(const float* a, const float* b, const float* c, const float* d) {
    __m512 z = _mm512_castps128_ps512(_mm_loadu_ps(a));
    z = _mm512_insertf32x4(z, _mm_loadu_ps(b), 1);
    z = _mm512_insertf32x4(z, _mm_loadu_ps(c), 2);
    return _mm512_insertf32x4(z, _mm_loadu_ps(d), 3);
}

// The unpacks go through their zero-masking forms with every lane selected:
// the same instruction, but GCC 12's plain forms start from a self-assigned
// "undefined" register that -Wuninitialized rejects.
ZELK_AVX512_INLINE void transpose4_quarters(__m512 a0, __m512 a1, __m512 a2, __m512 a3, __m512* out) {
    constexpr __mmask16 all = 0xFFFF;
    const __m512 u0 = _mm512_maskz_unpacklo_ps(all, a0, a1);
    const __m512 u1 = _mm512_maskz_unpackhi_ps(all, a0, a1);
    const __m512 u2 = _mm512_maskz_unpacklo_ps(all, a2, a3);
    const __m512 u3 = _mm512_maskz_unpackhi_ps(all, a2, a3);
    out[0] = _mm512_shuffle_ps(u0, u2, 0x44);
    out[1] = _mm512_shuffle_ps(u0, u2, 0xEE);
    out[2] = _mm512_shuffle_ps(u1, u3, 0x44);
    out[3] = _mm512_shuffle_ps(u1, u3, 0xEE);
}

// t[k] lane j = r[j][i + k] for j in 0..15, k in 0..7. Quarter c of a loaded
// register holds row 4c + (register number), so after the in-quarter
// transposes lane 4c + j belongs to row 4c + j.
ZELK_AVX512_INLINE void load_transposed16(const float* const* r, std::size_t i, __m512* t) {
#pragma GCC unroll 2
    for (std::size_t h = 0; h < 8; h += 4) {
        const std::size_t o = i + h;
        transpose4_quarters(load_quad(r[0] + o, r[4] + o, r[8] + o, r[12] + o),
                            load_quad(r[1] + o, r[5] + o, r[9] + o, r[13] + o),
                            load_quad(r[2] + o, r[6] + o, r[10] + o, r[14] + o),
                            load_quad(r[3] + o, r[7] + o, r[11] + o, r[15] + o), t + h);
    }
}

template <int G, bool Norm>
__attribute__((target("avx512f"))) void avx512_block(const float* q, const float* const* rows,
                                                      const float* const* next, float init, float* dots,
                                                      float* norms) {
    __m512 acc[G];
    __m512 nacc[G];
    for (int g = 0; g < G; ++g) {
        acc[g] = _mm512_set1_ps(init);
        nacc[g] = _mm512_setzero_ps();
    }
    for (std::size_t i = 0; i < kKernelDims; i += 8) {
        prefetch_step<16 * G>(next, i);
#pragma GCC unroll 2
        for (int g = 0; g < G; ++g) {
            __m512 t[8];
            load_transposed16(rows + 16 * g, i, t);
#pragma GCC unroll 8
            for (int k = 0; k < 8; ++k) {
                const __m512 qk = _mm512_set1_ps(q[i + k]);
                acc[g] = _mm512_add_ps(acc[g], _mm512_mul_ps(t[k], qk));
                if constexpr (Norm) nacc[g] = _mm512_add_ps(nacc[g], _mm512_mul_ps(t[k], t[k]));
            }
        }
    }
    for (int g = 0; g < G; ++g) {
        _mm512_storeu_ps(dots + 16 * g, acc[g]);
        if constexpr (Norm) _mm512_storeu_ps(norms + 16 * g, nacc[g]);
    }
}

// ---------------------------------------------------------------- driver

// A level's kernels: `wide` handles wide_n vectors per call, `narrow`
// narrow_n; the tail shorter than narrow_n runs `narrow` on a block padded
// with repeats of its last vector, whose extra results are dropped.
struct Kernels {
    BlockFn wide;
    std::size_t wide_n;
    BlockFn narrow;
    std::size_t narrow_n;
};

constexpr std::size_t kMaxNarrow = 16;

// Below this many vectors per thread (12 MiB of embeddings, about a
// millisecond of reading) starting a thread costs more than it saves.
constexpr std::size_t kMinVectorsPerThread = 4096;
// Vectors per chunk when the work is split: a few milliseconds of reading, so
// that the threads end close together.
constexpr std::size_t kVectorsPerChunk = 8192;

template <bool Norm>
Kernels kernels_for(KernelLevel level) {
    switch (level) {
        case KernelLevel::Avx512:
            return {avx512_block<1, Norm>, 16, avx512_block<1, Norm>, 16};
        case KernelLevel::Avx2:
            return {avx2_block<2, Norm>, 16, avx2_block<1, Norm>, 8};
        case KernelLevel::Scalar:
            break;
    }
    return {scalar_block<4, Norm>, 4, scalar_block<1, Norm>, 1};
}

void run(const Kernels& k, const float* q, const float* const* vectors, std::size_t n, float init, float* dots,
         float* norms) {
    std::size_t j = 0;
    for (; j + k.wide_n <= n; j += k.wide_n) {
        const float* const* next = j + 2 * k.wide_n <= n ? vectors + j + k.wide_n : nullptr;
        k.wide(q, vectors + j, next, init, dots + j, norms ? norms + j : nullptr);
    }
    for (; j + k.narrow_n <= n; j += k.narrow_n)
        k.narrow(q, vectors + j, nullptr, init, dots + j, norms ? norms + j : nullptr);
    if (j == n) return;
    const std::size_t rest = n - j;
    const float* rows[kMaxNarrow];
    float d[kMaxNarrow];
    float nm[kMaxNarrow];
    for (std::size_t m = 0; m < k.narrow_n; ++m) rows[m] = vectors[j + std::min(m, rest - 1)];
    k.narrow(q, rows, nullptr, init, d, norms ? nm : nullptr);
    std::memcpy(dots + j, d, rest * sizeof(float));
    if (norms) std::memcpy(norms + j, nm, rest * sizeof(float));
}

// The vectors in consecutive chunks (whole wide blocks, bar the last),
// shared out among the threads, each chunk computed by one thread with the
// single-threaded loop: every result is made by exactly the operations it
// would be made by in one thread.
void run_split(const Kernels& k, std::size_t threads, const float* q, const float* const* vectors, std::size_t n,
               float init, float* dots, float* norms) {
    run_ranges(n, kMinVectorsPerThread, threads, kVectorsPerChunk, k.wide_n, [&](std::size_t from, std::size_t to) {
        run(k, q, vectors + from, to - from, init, dots + from, norms ? norms + from : nullptr);
    });
}

KernelLevel detect_level() {
    __builtin_cpu_init();
    // The checks include the operating system's support for the wider
    // register state, not only the instructions.
    if (__builtin_cpu_supports("avx512f")) return KernelLevel::Avx512;
    if (__builtin_cpu_supports("avx2")) return KernelLevel::Avx2;
    return KernelLevel::Scalar;
}

KernelLevel usable(KernelLevel wanted) {
    const KernelLevel best = best_kernel_level();
    return static_cast<int>(wanted) <= static_cast<int>(best) ? wanted : best;
}

}  // namespace

KernelLevel best_kernel_level() {
    static const KernelLevel level = detect_level();
    return level;
}

bool kernel_level_supported(KernelLevel level) {
    return static_cast<int>(level) <= static_cast<int>(best_kernel_level());
}

const char* kernel_level_name(KernelLevel level) {
    switch (level) {
        case KernelLevel::Avx512:
            return "avx512";
        case KernelLevel::Avx2:
            return "avx2";
        case KernelLevel::Scalar:
            break;
    }
    return "scalar";
}

void dot_many(KernelLevel level, const float* query, const float* const* vectors, std::size_t n, float init,
              float* out) {
    run(kernels_for<false>(usable(level)), query, vectors, n, init, out, nullptr);
}

void dot_many(KernelLevel level, std::size_t threads, const float* query, const float* const* vectors, std::size_t n,
              float init, float* out) {
    run_split(kernels_for<false>(usable(level)), threads, query, vectors, n, init, out, nullptr);
}

void dot_many(const float* query, const float* const* vectors, std::size_t n, float init, float* out) {
    dot_many(best_kernel_level(), scan_threads(), query, vectors, n, init, out);
}

void dot_and_norm_many(KernelLevel level, const float* query, const float* const* vectors, std::size_t n,
                       float* dots, float* norms) {
    run(kernels_for<true>(usable(level)), query, vectors, n, 0.0f, dots, norms);
}

void dot_and_norm_many(KernelLevel level, std::size_t threads, const float* query, const float* const* vectors,
                       std::size_t n, float* dots, float* norms) {
    run_split(kernels_for<true>(usable(level)), threads, query, vectors, n, 0.0f, dots, norms);
}

void dot_and_norm_many(const float* query, const float* const* vectors, std::size_t n, float* dots, float* norms) {
    dot_and_norm_many(best_kernel_level(), scan_threads(), query, vectors, n, dots, norms);
}

}  // namespace zelk_core
