#pragma once
// Sketches of embeddings: each value rounded to a signed byte on a scale of
// its own vector, kept beside the embedding (its pool cell's side record) and
// made on first use. A scan of sketches reads a quarter of the bytes of a
// scan of embeddings, and gives for every vector an estimate of its dot
// product with a query and a bound on the estimate's error, which hold for
// the exact 32-bit sum the kernels compute (see vector_kernel.hpp); callers
// get their sum as an upper bound.
// A search that must return the exact best few can then score exactly only
// the vectors whose bound reaches the best exact scores; what it returns is
// the same as scoring every vector.
//
// The bound: a query x is rounded to 16-bit integers p on scale sq, a vector
// e to bytes b on scale se, and I = sum p[i]*b[i] is computed in integers
// (exact in any order). With dx = x - sq*p and de = e - se*b (each at most
// half a step), x.e = sq*se*I + sq*(p.de) + dx.e, so the real dot product lies
// within sq*se*|p|_1/2 + sq*|e|_1/2 of sq*se*I; the 32-bit sum in index order
// lies within gamma(768) * |x|_1 * max|e| of the real one (plus at most a
// few multiples of the smallest subnormal for products that underflow).
// Vectors whose values are not finite, are all zero, or are so large or small
// that a product could overflow or the scale be subnormal have no sketch and
// are always scored exactly.

#include <cstddef>
#include <cstdint>
#include <span>

#include "graph/node.hpp"
#include "retrieval/vector_kernel.hpp"

namespace zelk_core {

inline constexpr std::size_t kSketchDims = kEmbeddingDims;

// An embedding's sketch, laid out in its side record.
struct alignas(16) EmbeddingSketch {
    float scale;  // se: a byte b stands for b * scale
    float l1;     // sum of |e[i]|, rounded up
    std::uint32_t usable;  // 0: the embedding is always scored exactly
    std::uint32_t unused = 0;
    std::int8_t values[kSketchDims];
};

// Makes the sketches of n embeddings of nodes (cells of the embedding pool)
// that have none (never made, or the cell handed out again since), under a
// lock, so that a reader never sees one half made. Throws std::bad_alloc when
// a slab's side records cannot be made.
void make_sketches(const Embedding* const* embeddings, std::size_t n);
// The same on a chosen kernel level (lowered to one the CPU has), for tests.
void make_sketches(KernelLevel level, const Embedding* const* embeddings, std::size_t n);

// A query prepared for scans of sketches. `usable` is false when the query's
// values are not finite, all zero, or out of the range the bound covers:
// then every vector must be scored exactly.
struct SketchQuery {
    bool usable = false;
    double scale = 0.0;             // sq
    double max_abs = 0.0;           // max |x[i]|
    double margin_per_scale = 0.0;  // the error bound's factor of se
    double margin_per_l1 = 0.0;     // ... and of |e|_1
    alignas(64) std::int16_t values[kSketchDims] = {};
};
SketchQuery sketch_query(std::span<const float, kEmbeddingDims> query);

// For each embedding j (its sketch made): upper[j] at least the exact 32-bit
// dot product of the query with it, or +infinity when its sketch does not
// bound it (no sketch, or a product or sum could overflow) or the query is
// not usable. The split over threads changes no value.
void upper_bounds(const SketchQuery& query, const Embedding* const* embeddings, std::size_t n, double* upper);
// The same on a chosen kernel level (lowered to one the CPU has), for tests.
void upper_bounds(KernelLevel level, const SketchQuery& query, const Embedding* const* embeddings, std::size_t n,
                  double* upper);

}  // namespace zelk_core
