#include "retrieval/hybrid.hpp"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "json/json_writer.hpp"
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

// Bytes of one item besides its text's JSON string, at most:
// {"key":"NodeKey(<idx>v<version>)","payload":<text>,"score":<number>} and a
// comma.
constexpr std::size_t kItemFrame = 41 + 2 * 10 + kMaxNumberChars;
constexpr std::string_view kAnswerHead = R"({"items":[)";
constexpr std::string_view kAnswerTail = R"(],"status":"success"})";

char* put(char* p, std::string_view literal) {
    std::memcpy(p, literal.data(), literal.size());
    return p + literal.size();
}

bool is_ascii(std::string_view s) {
    unsigned char any = 0;
    for (unsigned char c : s) any |= c;
    return any < 0x80;
}

}  // namespace

std::vector<RankedPosition> rank_hybrid(std::span<double> lexical, std::span<double> semantic, double alpha,
                                        std::size_t limit) {
    assert(lexical.size() == semantic.size());
    min_max_normalise(lexical);
    min_max_normalise(semantic);
    std::vector<std::uint32_t> kept;
    std::vector<double> scores;
    for (std::size_t i = 0; i < lexical.size(); ++i) {
        const double s = (1.0 - alpha) * lexical[i] + alpha * semantic[i];
        if (s > kHybridThreshold) {
            kept.push_back(static_cast<std::uint32_t>(i));
            scores.push_back(s);
        }
    }
    std::vector<RankedPosition> ranked;
    if (limit < kept.size()) {
        // Only the best `limit`: a partial selection by (score descending,
        // position ascending), a total order (no blend kept is NaN), so the
        // first `limit` are those of the whole ranking.
        std::vector<std::uint32_t> order(kept.size());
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
    for (std::uint32_t r : order_by_score_desc(scores)) ranked.push_back({kept[r], scores[r]});
    return ranked;
}

HybridAnswer hybrid_search(const GraphArena& graph, const BM25Index& lexical_index, const HybridQuery& query) {
    const auto prepared = lexical_index.prepare(query.text);
    struct Candidate {
        NodeKey key;
        const Node* node;
        std::string_view text;  // what a hit lists: the payload, else the insight
        std::size_t text_json_size;
    };
    std::vector<Candidate> cands;
    std::vector<double> lexical;
    // Whether every text is ASCII is learnt while each node is at hand: in
    // score order the texts lie apart.
    bool ascii = true;
    const auto ws_key = CompactMap::resolve("workspace_id");
    const auto dev_key = CompactMap::resolve("developer_id");
    const auto payload_key = CompactMap::resolve("payload");
    const auto insight_key = CompactMap::resolve("semantic_insight");
    auto developer_matches = [&](std::string_view dev) { return dev == query.developer || dev == "global"; };
    // The maps of consecutive nodes lie apart in memory: each is requested a
    // few nodes ahead of its reading.
    constexpr std::uint32_t kAhead = 8;
    const auto& slots = graph.nodes.slots();
    for (std::uint32_t i = 1; i < slots.size(); ++i) {
        if (i + kAhead < slots.size() && slots[i + kAhead].value) slots[i + kAhead].value->properties.prefetch();
        const auto& slot = slots[i];
        if (!slot.value) continue;
        const Node& n = *slot.value;
        NodeKey k;
        k.idx = i;
        k.version = slot.version;
        if (auto ws = n.properties.read(ws_key)) {
            // A "workspace_id" property (carried by restored memories)
            // decides, and then a developer must be named.
            if (*ws != query.workspace) continue;
            auto dev = n.properties.read(dev_key);
            if (!dev || !developer_matches(*dev)) continue;
        } else {
            // The module's own records keep their workspace in the node; one
            // without a developer is everyone's. Only a node with a text or a
            // vector to rank is listed: the rest (rules, goals, ...) would
            // only add empty hits.
            if (!n.workspace_id || *n.workspace_id != query.workspace) continue;
            auto dev = n.properties.read(dev_key);
            if (dev && !developer_matches(*dev)) continue;
            if (!n.embedding && !lexical_index.has_document(k)) continue;
        }
        lexical.push_back(lexical_index.score(k, prepared));
        auto text = n.properties.read(payload_key);
        if (!text || text->empty()) text = n.properties.read(insight_key);
        const std::string_view t = text.value_or(std::string_view());  // an absent text is listed as ""
        ascii = ascii && is_ascii(t);
        cands.push_back({k, &n, t, json_string_size(t)});
    }

    // Semantic signal: cosine over the candidates that have embeddings.
    std::vector<double> semantic(cands.size(), 0.0);
    std::vector<const float*> vecs;
    std::vector<std::size_t> which;
    for (std::size_t i = 0; i < cands.size(); ++i)
        if (cands[i].node->embedding) {
            vecs.push_back(cands[i].node->embedding->values.data());
            which.push_back(i);
        }
    if (!vecs.empty()) {
        std::vector<float> dots(vecs.size()), norms(vecs.size());
        dot_and_norm_many(query.embedding.data(), vecs.data(), vecs.size(), dots.data(), norms.data());
        // The query's own squared norm, summed in index order from +0.0f
        // like every other embedding sum.
        const float nq = dot_scalar(query.embedding.data(), query.embedding.data(), 0.0f);
        for (std::size_t j = 0; j < vecs.size(); ++j) {
            const float ne = norms[j];
            if (ne > 0.0f && nq > 0.0f) semantic[which[j]] = static_cast<double>(dots[j] / (std::sqrt(ne) * std::sqrt(nq)));
        }
    }

    // A hit carries what its item lists, so that writing the items in score
    // order reads nothing else out of order.
    HybridAnswer answer;
    answer.ascii = ascii;
    answer.max_json_bytes = kAnswerHead.size() + kAnswerTail.size();
    const std::vector<RankedPosition> ranked = rank_hybrid(lexical, semantic, query.alpha, query.limit);
    answer.hits.reserve(ranked.size());
    for (const RankedPosition& r : ranked) {
        const Candidate& c = cands[r.position];
        answer.hits.push_back({r.score, c.key, c.text});
        answer.max_json_bytes += kItemFrame + c.text_json_size;
    }
    return answer;
}

char* write_hybrid_json(char* out, const HybridAnswer& answer) {
    [[maybe_unused]] const char* start = out;
    constexpr std::size_t kAhead = 8;
    const auto& hits = answer.hits;
    char* p = put(out, kAnswerHead);
    for (std::size_t r = 0; r < hits.size(); ++r) {
        if (r + kAhead < hits.size() && !hits[r + kAhead].text.empty()) {
            // Texts lie apart in score order; a short one may straddle two lines.
            const std::string_view ahead = hits[r + kAhead].text;
            __builtin_prefetch(ahead.data());
            __builtin_prefetch(ahead.data() + ahead.size() - 1);
        }
        const HybridHit& h = hits[r];
        if (r > 0) *p++ = ',';
        p = put(p, R"x({"key":"NodeKey()x");
        p = std::to_chars(p, p + 10, h.key.idx).ptr;
        *p++ = 'v';
        p = std::to_chars(p, p + 10, h.key.version).ptr;
        p = put(p, R"x()","payload":)x");
        p = write_json_string(p, h.text);
        p = put(p, R"(,"score":)");
        p = write_double(p, h.score);
        *p++ = '}';
    }
    p = put(p, kAnswerTail);
    assert(static_cast<std::size_t>(p - start) <= answer.max_json_bytes);
    return p;
}

}  // namespace zelk_core
