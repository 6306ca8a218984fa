#pragma once
// Dot products over 768-float embeddings.
//
// Every score in the system is a sum accumulated in 32-bit floats in index
// order 0..767, each term a product rounded to float and then added (never a
// fused multiply-add), starting from a caller-chosen value. The SIMD paths
// keep exactly that order by working across vectors instead of along them:
// each lane of a register carries the running sum of one vector, so the
// result of every path is bit for bit the one of the plain loop in
// dot_scalar, for every input including NaN, infinities, denormals and
// signed zeros.
//
// The path is chosen once from the CPU's features; the overloads that take a
// KernelLevel let tests and benchmarks force one (a level the CPU lacks is
// lowered to the best one it has, never executed).
//
// The default entry points split a large batch over scan_threads() threads,
// started and joined within the call; each result is still computed whole by
// one thread with the operations above, so the split changes no bit.

#include <cstddef>

#include "concurrency/parallel.hpp"
#include "graph/node.hpp"

namespace zelk_core {

inline constexpr std::size_t kKernelDims = kEmbeddingDims;  // the kernels are unrolled for it

enum class KernelLevel { Scalar, Avx2, Avx512 };

// The fastest level this CPU (and operating system) can run.
KernelLevel best_kernel_level();
bool kernel_level_supported(KernelLevel level);
const char* kernel_level_name(KernelLevel level);

// Reference: s = init; s = s + a[i] * b[i] for i = 0..767.
float dot_scalar(const float* a, const float* b, float init);

// out[j] = dot of `query` with vectors[j], each sum started at `init`.
// Each pointer addresses 768 floats; no alignment is required.
void dot_many(const float* query, const float* const* vectors, std::size_t n, float init, float* out);
void dot_many(KernelLevel level, const float* query, const float* const* vectors, std::size_t n, float init,
              float* out);
// The same split over at most `threads` threads (a batch too small to be
// worth a thread runs in the caller's).
void dot_many(KernelLevel level, std::size_t threads, const float* query, const float* const* vectors, std::size_t n,
              float init, float* out);

// For cosine similarity: dots[j] = dot(query, vectors[j]) and
// norms[j] = dot(vectors[j], vectors[j]), both started at +0.0f.
void dot_and_norm_many(const float* query, const float* const* vectors, std::size_t n, float* dots, float* norms);
void dot_and_norm_many(KernelLevel level, const float* query, const float* const* vectors, std::size_t n,
                       float* dots, float* norms);
void dot_and_norm_many(KernelLevel level, std::size_t threads, const float* query, const float* const* vectors,
                       std::size_t n, float* dots, float* norms);

}  // namespace zelk_core
