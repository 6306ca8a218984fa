#pragma once
// Hybrid search: ranks the records of one workspace and developer by a blend
// of two signals, the BM25 score of the record's text and the cosine of its
// embedding with a query embedding, each rescaled to 0..1 over the
// candidates. Every candidate whose blend exceeds kHybridThreshold is a hit;
// hits come best first, equal scores in slot order.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <span>
#include <string_view>
#include <vector>

#include "concurrency/scratch_memory.hpp"
#include "graph/arena.hpp"
#include "json/json_writer.hpp"
#include "retrieval/bm25.hpp"
#include "retrieval/candidate_columns.hpp"

namespace zelk_core {

inline constexpr double kHybridThreshold = 0.1;

struct HybridQuery {
    std::string_view workspace;
    std::string_view developer;
    std::string_view text;                             // the lexical query
    std::span<const float, kEmbeddingDims> embedding;  // finite values
    double alpha;                                      // weight of the semantic signal; finite
    std::size_t limit = SIZE_MAX;                      // hits kept at most: the best ones
};

struct HybridHit {
    double score;
    NodeKey key;
    // The payload, else the insight: views the answer's copy (a search that
    // may list most candidates) or the graph's node (one that lists a few),
    // so valid while the graph is held unchanged.
    std::string_view text;
    std::size_t text_json_size = 0;  // json_string_size(text)
};

// Best first. The hits, the copies of their texts and the lists the search
// made on the way lie in memory kept from one search to the next
// (`scratch`), which the answer holds until it goes.
struct HybridAnswer {
    std::unique_ptr<ScratchMemory> scratch = std::make_unique<ScratchMemory>();
    std::vector<std::pmr::vector<char>> texts;  // copies of the candidates' texts, which the hits view
    std::pmr::vector<HybridHit> hits{scratch.get()};
    bool ascii = true;  // whether every candidate's text is ASCII
};

// A large graph is scanned by up to `threads` threads (0: scan_threads()),
// started and joined within the call; the answer does not depend on how
// many.
// Candidates are read from `columns`, which must be those of the graph
// `lexical` indexes.
HybridAnswer hybrid_search(const CandidateColumns& columns, const BM25Index& lexical, const HybridQuery& query,
                           std::size_t threads = 0);

// The answer's JSON text, {"items":[{"key","payload","score"}...],"status":"success"},
// laid out before it is written: every score's digits are made first, so the
// text's exact size is known before its buffer is taken and each chunk of
// items is written straight to its place. (A buffer of the exact size is one
// the allocator keeps and hands out again on the next call; a larger bound
// shrunk after writing was fresh memory that every call faulted in.) Many
// items are laid out and written by up to `threads` threads (0:
// scan_threads()); the text does not depend on how many. Views `answer`,
// which must outlive it.
class HybridJson {
public:
    explicit HybridJson(const HybridAnswer& answer, std::size_t threads = 0);
    std::size_t size() const { return size_; }
    // Writes the size() bytes of the text at `out`; returns the end.
    char* write(char* out) const;

private:
    struct ScoreText {
        ScoreText() {}  // left unset: each is written before it is read
        std::array<char, kMaxNumberChars> digits;
        std::uint8_t size;
    };
    const HybridAnswer& answer_;
    std::size_t threads_ = 1;
    std::size_t per_chunk_ = 1;
    std::pmr::vector<ScoreText> scores_;  // by hit
    std::vector<std::size_t> starts_;  // where each chunk's items begin
    std::size_t size_ = 0;
};

// The ranking step on its own. Rescales `lexical` and `semantic` in place
// (min-max; a list whose values are all equal, or all NaN, becomes all 1.0;
// a NaN never sets the minimum or the maximum), blends them as
// (1 - alpha) * lexical + alpha * semantic, keeps the positions whose blend
// exceeds the threshold (a NaN blend is dropped) and orders them by blend,
// largest first, equal blends by position; only the first `limit` of that
// order are kept.
struct RankedPosition {
    std::uint32_t position;
    double score;
};
// Its lists come from `memory`.
std::pmr::vector<RankedPosition> rank_hybrid(std::span<double> lexical, std::span<double> semantic, double alpha,
                                             std::size_t limit = SIZE_MAX,
                                             std::pmr::memory_resource* memory = std::pmr::get_default_resource());

}  // namespace zelk_core
