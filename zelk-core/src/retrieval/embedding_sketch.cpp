#include "retrieval/embedding_sketch.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <new>
#include <vector>

#include "concurrency/parallel.hpp"

namespace zelk_core {

namespace {

static_assert(sizeof(EmbeddingSketch) == embedding_pool::kSideRecordBytes);
static_assert(kSketchDims % 32 == 0);

constexpr std::uint32_t kWritten = 1;  // in a side record's `written`: the sketch is current

const EmbeddingSketch* sketch_in(const embedding_pool::SideRecord& side) {
    return std::launder(reinterpret_cast<const EmbeddingSketch*>(side.bytes));
}

constexpr int kByteSteps = 127;     // a vector's values become -127..127
constexpr int kQuerySteps = 16383;  // a query's become -16383..16383: 768 * 127 * 16383 < 2^31
// The range of a vector's (or query's) largest magnitude that the bound covers:
// the scales stay normal floats.
constexpr double kSmallest = 1e-30;
constexpr double kLargest = 1e30;
// A pair is covered only while 768 times the largest product stays below
// this (the largest float with room to spare): no product or sum overflows.
constexpr double kSumLimit = 1e37;
// Half a step, with room for the rounding of the scale to a float and of the
// product with its reciprocal that picks each step.
constexpr double kHalfStep = 0.5001;
// The 32-bit sum in index order of 768 rounded products lies within
// gamma * sum |x[i] * e[i]| of the real dot product, gamma = n*u / (1 - n*u).
constexpr double kUnit = 1.0 / 16777216.0;  // 2^-24
constexpr double kGamma = kSketchDims * kUnit / (1.0 - kSketchDims * kUnit);
// Products that underflow add at most half the smallest subnormal each.
constexpr double kUnderflow = 1e-40;
// Room for the rounding of the bound's own arithmetic in doubles.
constexpr double kSlack = 1.0 + 1e-6;

// One lock for every sketch made: sketches are made once per embedding, and
// a scan that finds one missing makes it while others may read theirs.
std::mutex& sketch_mutex() {
    static auto* m = new std::mutex;  // never destroyed: sketches may be asked for at exit
    return *m;
}

// What a sketch needs of a vector before its values are rounded: the
// largest magnitude (exact), the sum of magnitudes (kept in floats, made an
// upper bound in make_sketch) and whether any value is NaN.
struct Magnitudes {
    double max_abs;
    double l1;
    bool nan;
};

// In SSE2 (every x86-64 has it), four values at a time.
Magnitudes sse2_magnitudes(const float* v) {
    const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    __m128 max4 = _mm_setzero_ps(), sum4 = _mm_setzero_ps(), nan4 = _mm_setzero_ps();
    for (std::size_t i = 0; i < kSketchDims; i += 4) {
        const __m128 a = _mm_and_ps(_mm_loadu_ps(v + i), magnitude);
        nan4 = _mm_or_ps(nan4, _mm_cmpunord_ps(a, a));
        max4 = _mm_max_ps(max4, a);
        sum4 = _mm_add_ps(sum4, a);
    }
    alignas(16) float maxes[4], sums[4];
    _mm_store_ps(maxes, max4);
    _mm_store_ps(sums, sum4);
    return {std::max({maxes[0], maxes[1], maxes[2], maxes[3]}),
            static_cast<double>(sums[0]) + sums[1] + sums[2] + sums[3], _mm_movemask_ps(nan4) != 0};
}

// Each value to the nearest step (the rounding mode is to nearest): 16 at a
// time, four registers of 32-bit steps packed to bytes.
void sse2_round(const float* v, float inverse, std::int8_t* out) {
    const __m128 inv = _mm_set1_ps(inverse);
    for (std::size_t i = 0; i < kSketchDims; i += 16) {
        __m128i q[4];
        for (int k = 0; k < 4; ++k) q[k] = _mm_cvtps_epi32(_mm_mul_ps(_mm_loadu_ps(v + i + 4 * k), inv));
        const __m128i bytes = _mm_packs_epi16(_mm_packs_epi32(q[0], q[1]), _mm_packs_epi32(q[2], q[3]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), bytes);
    }
}

// The same eight values at a time.
__attribute__((target("avx2"))) Magnitudes avx2_magnitudes(const float* v) {
    const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    __m256 max8 = _mm256_setzero_ps(), sum8 = _mm256_setzero_ps(), nan8 = _mm256_setzero_ps();
    for (std::size_t i = 0; i < kSketchDims; i += 8) {
        const __m256 a = _mm256_and_ps(_mm256_loadu_ps(v + i), magnitude);
        nan8 = _mm256_or_ps(nan8, _mm256_cmp_ps(a, a, _CMP_UNORD_Q));
        max8 = _mm256_max_ps(max8, a);
        sum8 = _mm256_add_ps(sum8, a);
    }
    alignas(32) float maxes[8], sums[8];
    _mm256_store_ps(maxes, max8);
    _mm256_store_ps(sums, sum8);
    Magnitudes m{0.0, 0.0, _mm256_movemask_ps(nan8) != 0};
    for (int k = 0; k < 8; ++k) {
        m.max_abs = std::max(m.max_abs, static_cast<double>(maxes[k]));
        m.l1 += static_cast<double>(sums[k]);
    }
    return m;
}

__attribute__((target("avx2"))) void avx2_round(const float* v, float inverse, std::int8_t* out) {
    const __m256 inv = _mm256_set1_ps(inverse);
    // The packs work within 128-bit lanes; this puts the 32-bit groups back
    // in order.
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    for (std::size_t i = 0; i < kSketchDims; i += 32) {
        __m256i q[4];
        for (int k = 0; k < 4; ++k) q[k] = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(v + i + 8 * k), inv));
        const __m256i bytes = _mm256_packs_epi16(_mm256_packs_epi32(q[0], q[1]), _mm256_packs_epi32(q[2], q[3]));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_permutevar8x32_epi32(bytes, order));
    }
}

void make_sketch(bool avx2, const Embedding& embedding, EmbeddingSketch& sketch) {
    const float* v = embedding.values.data();
    const Magnitudes m = avx2 ? avx2_magnitudes(v) : sse2_magnitudes(v);
    sketch.usable = !m.nan && m.max_abs >= kSmallest && m.max_abs <= kLargest;  // (inf > kLargest)
    if (!sketch.usable) {
        sketch.scale = 0.0f;
        sketch.l1 = 0.0f;
        std::fill(std::begin(sketch.values), std::end(sketch.values), std::int8_t{0});  // read, then passed over
        return;
    }
    sketch.scale = static_cast<float>(m.max_abs / kByteSteps);
    // A float sum of 768 magnitudes is within gamma of the real one.
    const double l1_up = m.l1 * (1.0 + 2.0 * kGamma) * kSlack;
    float up = static_cast<float>(l1_up);
    if (static_cast<double>(up) < l1_up) up = std::nextafter(up, std::numeric_limits<float>::infinity());
    sketch.l1 = up;
    // The product with the reciprocal is off by a few units in the last
    // place, which kHalfStep allows for, and never goes past 127 steps by a
    // half.
    const auto inverse = static_cast<float>(kByteSteps / m.max_abs);
    if (avx2)
        avx2_round(v, inverse, sketch.values);
    else
        sse2_round(v, inverse, sketch.values);
}

// ------------------------------------------------------------ the kernels

// I = sum p[i] * b[i] for each sketch, in 32-bit integers: exact in any
// order. Consecutive sketches lie side by side, but the hardware prefetcher
// stops at each page's end, which a sketch crosses every few vectors, so the
// SIMD paths ask for the sketches ahead of their reading. The AVX2 path reads
// one sketch at a time, front to back (the query's values stay in L1): four
// sketches walked side by side read memory as four short streams, which ran
// at less than half the rate of one stream on an AMD EPYC (Zen) core. The
// AVX-512 path still takes four at once.
void scalar_sums(const std::int16_t* q, const EmbeddingSketch* const* s, std::size_t n, std::int32_t* out) {
    for (std::size_t j = 0; j < n; ++j) {
        std::int32_t sum = 0;
        for (std::size_t i = 0; i < kSketchDims; ++i) sum += std::int32_t{q[i]} * std::int32_t{s[j]->values[i]};
        out[j] = sum;
    }
}

// Asks for every line of one sketch (13 lines).
inline void prefetch_sketch(const EmbeddingSketch* sketch) {
    const char* p = reinterpret_cast<const char*>(sketch);
    for (std::size_t line = 0; line < sizeof(EmbeddingSketch); line += 64) __builtin_prefetch(p + line, 0, 1);
}

constexpr std::size_t kPrefetchAhead = 8;

inline void prefetch_ahead(const EmbeddingSketch* const* s, std::size_t j, std::size_t n) {
    for (std::size_t k = j + kPrefetchAhead; k < std::min(n, j + kPrefetchAhead + 4); ++k) prefetch_sketch(s[k]);
}

__attribute__((target("avx2"))) std::int32_t avx2_hsum(__m256i v) {
    __m128i x = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    x = _mm_add_epi32(x, _mm_shuffle_epi32(x, 0x4E));
    x = _mm_add_epi32(x, _mm_shuffle_epi32(x, 0xB1));
    return _mm_cvtsi128_si32(x);
}

// The one-at-a-time path asks for the sketch this far ahead.
constexpr std::size_t kSketchAhead = 4;

__attribute__((target("avx2"))) void avx2_sums(const std::int16_t* q, const EmbeddingSketch* const* s, std::size_t n,
                                               std::int32_t* out) {
    for (std::size_t j = 0; j < n; ++j) {
        if (j + kSketchAhead < n) prefetch_sketch(s[j + kSketchAhead]);
        const std::int8_t* b = s[j]->values;
        // Two accumulators, so that the adds of one wait less on the other.
        __m256i acc0 = _mm256_setzero_si256(), acc1 = _mm256_setzero_si256();
        for (std::size_t i = 0; i < kSketchDims; i += 32) {
            const __m256i e0 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i)));
            const __m256i e1 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i + 16)));
            const __m256i q0 = _mm256_load_si256(reinterpret_cast<const __m256i*>(q + i));
            const __m256i q1 = _mm256_load_si256(reinterpret_cast<const __m256i*>(q + i + 16));
            acc0 = _mm256_add_epi32(acc0, _mm256_madd_epi16(e0, q0));
            acc1 = _mm256_add_epi32(acc1, _mm256_madd_epi16(e1, q1));
        }
        out[j] = avx2_hsum(_mm256_add_epi32(acc0, acc1));
    }
}

__attribute__((target("avx512f,avx512bw"))) void avx512_sums(const std::int16_t* q, const EmbeddingSketch* const* s,
                                                             std::size_t n, std::int32_t* out) {
    std::size_t j = 0;
    for (; j + 4 <= n; j += 4) {
        prefetch_ahead(s, j, n);
        const std::int8_t* b[4] = {s[j]->values, s[j + 1]->values, s[j + 2]->values, s[j + 3]->values};
        __m512i acc[4] = {_mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512(),
                          _mm512_setzero_si512()};
        for (std::size_t i = 0; i < kSketchDims; i += 32) {
            const __m512i qv = _mm512_load_si512(q + i);
            for (int k = 0; k < 4; ++k) {
                const __m512i e = _mm512_cvtepi8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(b[k] + i)));
                acc[k] = _mm512_add_epi32(acc[k], _mm512_madd_epi16(e, qv));
            }
        }
        for (int k = 0; k < 4; ++k) {
            // (halves taken with masked forms: the library's reduction trips a
            // false uninitialised warning in GCC 12)
            const __m256i lo = _mm512_maskz_extracti64x4_epi64(0xFF, acc[k], 0);
            const __m256i hi = _mm512_maskz_extracti64x4_epi64(0xFF, acc[k], 1);
            out[j + k] = avx2_hsum(_mm256_add_epi32(lo, hi));
        }
    }
    scalar_sums(q, s + j, n - j, out + j);
}

using SumsFn = void (*)(const std::int16_t*, const EmbeddingSketch* const*, std::size_t, std::int32_t*);

SumsFn sums_for(KernelLevel level) {
    static const bool has_bw = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512bw") != 0;
    }();
    if (level == KernelLevel::Avx512 && kernel_level_supported(KernelLevel::Avx512) && has_bw) return avx512_sums;
    if (level != KernelLevel::Scalar && kernel_level_supported(KernelLevel::Avx2)) return avx2_sums;
    return scalar_sums;
}

void upper_range(SumsFn sums, const SketchQuery& query, const Embedding* const* embeddings, std::size_t n,
                 double* upper) {
    constexpr std::size_t kBatch = 512;
    const EmbeddingSketch* sketch[kBatch];
    std::int32_t sum[kBatch];
    for (std::size_t from = 0; from < n; from += kBatch) {
        const std::size_t count = std::min(kBatch, n - from);
        for (std::size_t j = 0; j < count; ++j) sketch[j] = sketch_in(embedding_pool::side_record(embeddings[from + j]));
        sums(query.values, sketch, count, sum);
        for (std::size_t j = 0; j < count; ++j) {
            const EmbeddingSketch& s = *sketch[j];
            const double scale = static_cast<double>(s.scale);
            if (!query.usable || !s.usable || query.max_abs * scale * 128.0 * kSketchDims >= kSumLimit) {
                upper[from + j] = std::numeric_limits<double>::infinity();
                continue;
            }
            const double estimate = query.scale * scale * static_cast<double>(sum[j]);
            const double margin =
                (scale * query.margin_per_scale + static_cast<double>(s.l1) * query.margin_per_l1 + kUnderflow) *
                    kSlack +
                std::fabs(estimate) * 1e-12;
            upper[from + j] = estimate + margin;
        }
    }
}

// Sketches per thread below which a thread costs more than it saves, and per
// chunk when the work is split.
constexpr std::size_t kMinSketchesPerThread = 16384;
constexpr std::size_t kSketchesPerChunk = 16384;

}  // namespace

void make_sketches(const Embedding* const* embeddings, std::size_t n) {
    make_sketches(best_kernel_level(), embeddings, n);
}

void make_sketches(KernelLevel level, const Embedding* const* embeddings, std::size_t n) {
    auto missing_in = [&](std::memory_order order) {
        std::vector<std::size_t> missing;
        for (std::size_t j = 0; j < n; ++j)
            if (embedding_pool::side_record(embeddings[j]).written->load(order) != kWritten) missing.push_back(j);
        return missing;
    };
    if (missing_in(std::memory_order_acquire).empty()) return;
    std::lock_guard lock(sketch_mutex());
    const std::vector<std::size_t> missing = missing_in(std::memory_order_relaxed);  // others may have made some
    const bool avx2 = level != KernelLevel::Scalar && kernel_level_supported(KernelLevel::Avx2);
    auto make = [&](std::size_t from, std::size_t to) {
        for (std::size_t m = from; m < to; ++m) {
            const Embedding& e = *embeddings[missing[m]];
            const embedding_pool::SideRecord side = embedding_pool::side_record(&e);
            make_sketch(avx2, e, *new (side.bytes) EmbeddingSketch);
            side.written->store(kWritten, std::memory_order_release);
        }
    };
    // Making a sketch reads the whole embedding: a quarter as many per chunk.
    run_ranges(missing.size(), kMinSketchesPerThread / 4, scan_threads(), kSketchesPerChunk / 4, 1, make);
}

SketchQuery sketch_query(std::span<const float, kEmbeddingDims> query) {
    SketchQuery q;
    double max_abs = 0.0, l1 = 0.0;
    bool finite = true;
    for (float v : query) {
        finite = finite && std::isfinite(v);
        const double a = std::fabs(static_cast<double>(v));
        max_abs = std::max(max_abs, a);
        l1 += a;
    }
    if (!finite || max_abs < kSmallest || max_abs > kLargest) return q;
    q.usable = true;
    q.max_abs = max_abs;
    q.scale = max_abs / kQuerySteps;
    std::int64_t steps_l1 = 0;
    for (std::size_t i = 0; i < kSketchDims; ++i) {
        q.values[i] = static_cast<std::int16_t>(std::nearbyint(static_cast<double>(query[i]) / q.scale));
        steps_l1 += std::abs(std::int64_t{q.values[i]});
    }
    // sq*se*|p|_1/2 (the vector's rounding) and gamma * |x|_1 * max|e|, with
    // max|e| at most 127 steps of se (and a little for the scale's rounding).
    q.margin_per_scale = kHalfStep * q.scale * static_cast<double>(steps_l1) + kGamma * l1 * kSlack * 127.01;
    // sq*|e|_1/2 (the query's rounding).
    q.margin_per_l1 = kHalfStep * q.scale;
    return q;
}

void upper_bounds(KernelLevel level, const SketchQuery& query, const Embedding* const* embeddings, std::size_t n,
                  double* upper) {
    upper_range(sums_for(level), query, embeddings, n, upper);
}

void upper_bounds(const SketchQuery& query, const Embedding* const* embeddings, std::size_t n, double* upper) {
    const SumsFn sums = sums_for(best_kernel_level());
    run_ranges(n, kMinSketchesPerThread, scan_threads(), kSketchesPerChunk, 1, [&](std::size_t from, std::size_t to) {
        upper_range(sums, query, embeddings + from, to - from, upper + from);
    });
}

}  // namespace zelk_core
