#include "retrieval/hybrid.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "concurrency/parallel.hpp"
#include "json/decimal_digits.hpp"
#include "json/json_writer.hpp"
#include "record_kinds.hpp"
#include "retrieval/score_order.hpp"
#include "retrieval/vector_kernel.hpp"

namespace zelk_core {

namespace {

void min_max_normalise(std::span<double> v) {
    double lo = std::numeric_limits<double>::max();
    double hi = -std::numeric_limits<double>::max();
    for (double x : v) {
        if (x < lo) lo = x;
        if (x > hi) hi = x;
    }
    if (hi > lo) {
        for (double& x : v) x = (x - lo) / (hi - lo);
    } else {
        std::fill(v.begin(), v.end(), 1.0);
    }
}

constexpr std::string_view kAnswerHead = R"({"items":[)";
constexpr std::string_view kAnswerTail = R"(],"status":"success"})";

char* put(char* p, std::string_view literal) {
    if (literal.empty()) return p;  // an empty text may have no bytes at all
    std::memcpy(p, literal.data(), literal.size());
    return p + literal.size();
}

}  // namespace

std::pmr::vector<RankedPosition> rank_hybrid(std::span<double> lexical, std::span<double> semantic, double alpha,
                                             std::size_t limit, std::pmr::memory_resource* memory) {
    assert(lexical.size() == semantic.size());
    min_max_normalise(lexical);
    min_max_normalise(semantic);
    // Room for every position: most candidates of a search pass the
    // threshold, and lists grown one by one would be copied over and over.
    std::pmr::vector<std::uint32_t> kept(memory);
    std::pmr::vector<double> scores(memory);
    kept.reserve(lexical.size());
    scores.reserve(lexical.size());
    for (std::size_t i = 0; i < lexical.size(); ++i) {
        const double s = (1.0 - alpha) * lexical[i] + alpha * semantic[i];
        if (s > kHybridThreshold) {
            kept.push_back(static_cast<std::uint32_t>(i));
            scores.push_back(s);
        }
    }
    std::pmr::vector<RankedPosition> ranked(memory);
    if (limit < kept.size()) {
        // Only the best `limit`: a partial selection by (score descending,
        // position ascending), a total order (no blend kept is NaN), so the
        // first `limit` are those of the whole ranking.
        std::pmr::vector<std::uint32_t> order(kept.size(), memory);
        for (std::uint32_t r = 0; r < order.size(); ++r) order[r] = r;
        std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(limit), order.end(),
                          [&](std::uint32_t a, std::uint32_t b) {
                              return scores[a] > scores[b] || (scores[a] == scores[b] && a < b);
                          });
        ranked.reserve(limit);
        for (std::size_t i = 0; i < limit; ++i) ranked.push_back({kept[order[i]], scores[order[i]]});
        return ranked;
    }
    ranked.reserve(kept.size());
    for (std::uint32_t r : order_by_score_desc(scores, memory)) ranked.push_back({kept[r], scores[r]});
    return ranked;
}

namespace {

// What a hit lists, copied out of the candidate's row while the pass has it
// at hand: in score order the rows lie apart, and these lie side by side.
struct Candidate {
    NodeKey key;
    // Where the text's copy starts in its part's `texts`, or, for a search
    // that lists only a few hits and so copies no text, the address of the
    // text in the graph.
    std::uintptr_t text_at;
    std::size_t text_size;
    std::size_t text_json_size;
};

// The candidates of one range of slots, with both signals.
struct CandidatePart {
    explicit CandidatePart(std::pmr::memory_resource* memory)
        : cands(memory), lexical(memory), semantic(memory), texts(memory) {}
    std::pmr::vector<Candidate> cands;
    std::pmr::vector<double> lexical;
    std::pmr::vector<double> semantic;
    // The candidates' texts side by side, copied while the pass reads the
    // rows in slot order: in score order the nodes' maps lie far apart (at a
    // million candidates, a miss of the TLB for nearly every text written).
    std::pmr::vector<char> texts;
    bool ascii = true;
};

// Slots per thread below which a thread costs more than it saves.
constexpr std::size_t kMinSlotsPerThread = 4096;
// Slots per chunk when the pass is split: enough that a chunk's bookkeeping
// is small beside its work, few enough that the threads end close together.
constexpr std::size_t kSlotsPerChunk = 8192;

using Row = CandidateColumns::Row;

// The cosines of a chunk's candidates with embeddings: `dotted` lists those
// whose squared norms are known (only their dots are summed), `normed` the
// rest (dots and norms are summed together, and the norms kept for the next
// search). Positions are in `part.semantic`.
struct EmbeddingLists {
    explicit EmbeddingLists(std::pmr::memory_resource* memory)
        : dotted_vecs(memory), normed_vecs(memory), dotted_at(memory), normed_at(memory), dotted_norms(memory),
          normed_rows(memory) {}
    std::pmr::vector<const float*> dotted_vecs, normed_vecs;
    std::pmr::vector<std::uint32_t> dotted_at, normed_at;
    std::pmr::vector<float> dotted_norms;
    std::pmr::vector<const Row*> normed_rows;
};

void score_embeddings(KernelLevel level, const float* query, float nq, EmbeddingLists& lists,
                      std::pmr::vector<double>& semantic, std::pmr::memory_resource* memory) {
    auto cosine = [&](std::uint32_t at, float dot, float ne) {
        if (ne > 0.0f && nq > 0.0f) semantic[at] = static_cast<double>(dot / (std::sqrt(ne) * std::sqrt(nq)));
    };
    if (!lists.dotted_vecs.empty()) {
        std::pmr::vector<float> dots(lists.dotted_vecs.size(), memory);
        dot_many(level, query, lists.dotted_vecs.data(), dots.size(), 0.0f, dots.data());
        for (std::size_t j = 0; j < dots.size(); ++j) cosine(lists.dotted_at[j], dots[j], lists.dotted_norms[j]);
    }
    if (!lists.normed_vecs.empty()) {
        std::pmr::vector<float> dots(lists.normed_vecs.size(), memory), norms(dots.size(), memory);
        dot_and_norm_many(level, query, lists.normed_vecs.data(), dots.size(), dots.data(), norms.data());
        for (std::size_t j = 0; j < dots.size(); ++j) {
            CandidateColumns::keep_norm(*lists.normed_rows[j], norms[j]);
            cosine(lists.normed_at[j], dots[j], norms[j]);
        }
    }
}

}  // namespace

HybridAnswer hybrid_search(const CandidateColumns& columns, const BM25Index& lexical_index, const HybridQuery& query,
                           std::size_t threads) {
    HybridAnswer answer;
    // Names no row carries match nothing; a workspace no row carries means
    // no candidate at all.
    using NameId = CandidateColumns::NameId;
    const NameId workspace = columns.find(query.workspace);
    if (workspace == CandidateColumns::kUnknownName) return answer;
    const NameId developer = columns.find(query.developer);
    const NameId global = columns.find("global");
    auto developer_matches = [&](NameId dev) { return dev == developer || dev == global; };

    const auto prepared = lexical_index.prepare(query.text);
    // The query's own squared norm, summed in index order from +0.0f like
    // every other embedding sum.
    const float nq = dot_scalar(query.embedding.data(), query.embedding.data(), 0.0f);
    const KernelLevel level = best_kernel_level();
    const std::uint32_t* row_numbers = columns.row_numbers();
    const Row* rows = columns.rows();
    const std::size_t slot_count = columns.slot_count();

    // One pass per chunk of slots filters on the columns, scores the text and
    // notes the embedding, and then the chunk's embeddings are scored.
    // Chunks are shared out among the threads; each candidate's signals are
    // computed by one thread alone, so the split changes no value, and the
    // chunks are joined in slot order.
    // Texts are copied when most candidates may be listed; a search for a
    // few hits reads the few texts where they are.
    const bool copy_texts = query.limit >= slot_count / 4;
    const std::size_t threads_here = threads ? threads : scan_threads();
    const std::size_t per_chunk = chunk_size(slot_count, kMinSlotsPerThread, threads_here, kSlotsPerChunk);
    const std::size_t chunks = (slot_count + per_chunk - 1) / per_chunk;
    std::pmr::memory_resource* memory = answer.scratch.get();
    std::vector<CandidatePart> found;
    found.reserve(std::max<std::size_t>(chunks, 1));
    for (std::size_t c = 0; c < std::max<std::size_t>(chunks, 1); ++c) found.emplace_back(memory);
    run_chunks(chunks, threads_here, [&](std::size_t c) {
        CandidatePart& part = found[c];
        const auto first = static_cast<std::uint32_t>(c * per_chunk);
        const auto end = static_cast<std::uint32_t>(std::min(slot_count, (c + 1) * per_chunk));
        EmbeddingLists lists(memory);
        // Room for every slot of the chunk at once, so that the lists are not
        // copied over and over as they grow (room no node takes is never
        // touched).
        const std::size_t room = end - first;
        part.cands.reserve(room);
        part.lexical.reserve(room);
        // The texts of one chunk in one block: its share of every text, and
        // all of them when it is the only chunk.
        if (copy_texts)
            part.texts.reserve(chunks <= 1 ? columns.text_bytes() : columns.text_bytes() / chunks * 2 + 4096);
        for (std::uint32_t i = first; i < end; ++i) {
            const std::uint32_t r = row_numbers[i];
            if (r == 0) continue;
            const Row& row = rows[r];
            if (row.workspace != workspace) continue;
            if (row.flags & CandidateColumns::kScopedByProperty) {
                // Scoped by its properties: a developer must be named.
                if (!developer_matches(row.developer)) continue;
            } else if (row.developer != CandidateColumns::kNoName && !developer_matches(row.developer)) {
                continue;  // one without a developer is everyone's
            }
            NodeKey k;
            k.idx = i;
            k.version = row.version;
            part.lexical.push_back((row.flags & CandidateColumns::kHasDocument) ? lexical_index.score(k, prepared)
                                                                                 : 0.0);
            const std::uint64_t facts = CandidateColumns::text_facts(row);
            part.ascii = part.ascii && CandidateColumns::ascii_of(facts);
            if (row.embedding) {
                const auto at = static_cast<std::uint32_t>(part.cands.size());
                float norm;
                if (CandidateColumns::norm_of(row, norm)) {
                    lists.dotted_vecs.push_back(row.embedding);
                    lists.dotted_at.push_back(at);
                    lists.dotted_norms.push_back(norm);
                } else {
                    lists.normed_vecs.push_back(row.embedding);
                    lists.normed_at.push_back(at);
                    lists.normed_rows.push_back(&row);
                }
            }
            std::uintptr_t text_at = reinterpret_cast<std::uintptr_t>(row.text);
            if (copy_texts) {
                text_at = part.texts.size();
                if (row.text_size) part.texts.insert(part.texts.end(), row.text, row.text + row.text_size);
            }
            part.cands.push_back({k, text_at, row.text_size, CandidateColumns::json_size_of(facts)});
        }
        // Semantic signal: cosine over the candidates that have embeddings.
        part.semantic.assign(part.cands.size(), 0.0);
        score_embeddings(level, query.embedding.data(), nq, lists, part.semantic, memory);
    });

    // The chunks joined in slot order.
    std::pmr::vector<Candidate> cands(memory);
    std::pmr::vector<double> lexical(memory), semantic(memory);
    std::pmr::vector<const char*> texts(memory);  // by candidate: where its copy begins
    bool ascii = true;
    for (CandidatePart& part : found) {
        for (const Candidate& c : part.cands)
            texts.push_back(copy_texts ? part.texts.data() + c.text_at : reinterpret_cast<const char*>(c.text_at));
        answer.texts.push_back(std::move(part.texts));  // the hits view these
    }
    if (found.size() == 1) {
        cands = std::move(found[0].cands);
        lexical = std::move(found[0].lexical);
        semantic = std::move(found[0].semantic);
        ascii = found[0].ascii;
    } else {
        // Joined into single lists: a position in score order is then read
        // directly, where finding its chunk would cost a search per hit
        // whose branches nothing predicts.
        std::size_t total = 0;
        for (const CandidatePart& part : found) total += part.cands.size();
        cands.reserve(total);
        lexical.reserve(total);
        semantic.reserve(total);
        for (const CandidatePart& part : found) {
            cands.insert(cands.end(), part.cands.begin(), part.cands.end());
            lexical.insert(lexical.end(), part.lexical.begin(), part.lexical.end());
            semantic.insert(semantic.end(), part.semantic.begin(), part.semantic.end());
            ascii = ascii && part.ascii;
        }
    }

    // A hit carries what its item lists, so that writing the items in score
    // order reads nothing else out of order.
    answer.ascii = ascii;
    const std::pmr::vector<RankedPosition> ranked = rank_hybrid(lexical, semantic, query.alpha, query.limit, memory);
    answer.hits.reserve(ranked.size());
    // In score order the candidates lie apart: each is asked for a few
    // hits ahead of its reading.
    constexpr std::size_t kAhead = 48;
    for (std::size_t i = 0; i < ranked.size(); ++i) {
        if (i + kAhead < ranked.size()) {
            __builtin_prefetch(&cands[ranked[i + kAhead].position]);
            __builtin_prefetch(&texts[ranked[i + kAhead].position]);
        }
        const RankedPosition& r = ranked[i];
        const Candidate& c = cands[r.position];
        answer.hits.push_back({r.score, c.key, {c.text_size ? texts[r.position] : "", c.text_size}, c.text_json_size});
    }
    return answer;
}

namespace {

constexpr std::string_view kKeyHead = R"x({"key":"NodeKey()x";
constexpr std::string_view kPayloadHead = R"x()","payload":)x";
constexpr std::string_view kScoreHead = R"(,"score":)";

// Hits per thread below which a thread costs more than it saves.
constexpr std::size_t kMinHitsPerThread = 4096;
// Hits per chunk when the work is split (as for the slots above).
constexpr std::size_t kHitsPerChunk = 8192;

}  // namespace

HybridJson::HybridJson(const HybridAnswer& answer, std::size_t threads)
    : answer_(answer), scores_(answer.scratch.get()) {
    const auto& hits = answer.hits;
    threads_ = threads ? threads : scan_threads();
    per_chunk_ = chunk_size(hits.size(), kMinHitsPerThread, threads_, kHitsPerChunk);
    const std::size_t chunks = std::max<std::size_t>(1, (hits.size() + per_chunk_ - 1) / per_chunk_);
    scores_.resize(hits.size());
    std::vector<std::size_t> bytes(chunks);
    run_chunks(chunks, threads_, [&](std::size_t c) {
        const std::size_t from = c * per_chunk_, to = std::min(hits.size(), from + per_chunk_);
        std::size_t total = 0;
        for (std::size_t r = from; r < to; ++r) {
            const HybridHit& h = hits[r];
            ScoreText& s = scores_[r];
            s.size = static_cast<std::uint8_t>(write_score(s.digits.data(), h.score) - s.digits.data());
            total += (r > 0) + kKeyHead.size() + static_cast<std::size_t>(digit_count(h.key.idx)) + 1 +
                     static_cast<std::size_t>(digit_count(h.key.version)) +
                     kPayloadHead.size() + h.text_json_size + kScoreHead.size() + s.size + 1;
        }
        bytes[c] = total;
    });
    starts_.resize(chunks);
    std::size_t at = kAnswerHead.size();
    for (std::size_t c = 0; c < chunks; ++c) {
        starts_[c] = at;
        at += bytes[c];
    }
    size_ = at + kAnswerTail.size();
}

char* HybridJson::write(char* out) const {
    const auto& hits = answer_.hits;
    put(out, kAnswerHead);
    // Each chunk of items straight to its place, known from the sizes above.
    run_chunks(starts_.size(), threads_, [&](std::size_t c) {
        const std::size_t from = c * per_chunk_, to = std::min(hits.size(), from + per_chunk_);
        char* p = out + starts_[c];
        constexpr std::size_t kAhead = 32;
        for (std::size_t r = from; r < to; ++r) {
            if (r + kAhead < to && !hits[r + kAhead].text.empty()) {
                // Texts lie apart in score order; a short one may straddle two lines.
                const std::string_view ahead = hits[r + kAhead].text;
                __builtin_prefetch(ahead.data());
                __builtin_prefetch(ahead.data() + ahead.size() - 1);
            }
            const HybridHit& h = hits[r];
            if (r > 0) *p++ = ',';
            p = put(p, kKeyHead);
            p = std::to_chars(p, p + 10, h.key.idx).ptr;
            *p++ = 'v';
            p = std::to_chars(p, p + 10, h.key.version).ptr;
            p = put(p, kPayloadHead);
            if (h.text_json_size == h.text.size() + 2) {
                // Nothing to escape (the size says so): the text as it is.
                *p++ = '"';
                p = put(p, h.text);
                *p++ = '"';
            } else {
                p = write_json_string(p, h.text);
            }
            p = put(p, kScoreHead);
            const ScoreText& s = scores_[r];
            p = put(p, std::string_view(s.digits.data(), s.size));
            *p++ = '}';
        }
        assert(p == out + (c + 1 < starts_.size() ? starts_[c + 1] : size_ - kAnswerTail.size()));
    });
    char* end = put(out + size_ - kAnswerTail.size(), kAnswerTail);
    assert(end == out + size_);
    return end;
}

}  // namespace zelk_core
