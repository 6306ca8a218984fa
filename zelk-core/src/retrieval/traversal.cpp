#include "retrieval/traversal.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "record_kinds.hpp"
#include "records.hpp"
#include "retrieval/embedding_sketch.hpp"
#include "retrieval/vector_kernel.hpp"

namespace zelk_core {

namespace {

// The first `count` of `items` in the order `better` defines (a strict total
// order), best first: one pass keeping a heap of the `count` best so far, so
// that picking a handful out of many costs about one comparison per item.
template <class Better>
std::vector<std::size_t> best_first(std::span<const std::size_t> items, std::size_t count, Better&& better) {
    std::vector<std::size_t> heap;  // the worst kept item at the front
    heap.reserve(std::min(items.size(), count));
    for (std::size_t i : items) {
        if (count == 0) break;
        if (heap.size() < count) {
            heap.push_back(i);
            std::push_heap(heap.begin(), heap.end(), better);
        } else if (better(i, heap.front())) {
            std::pop_heap(heap.begin(), heap.end(), better);
            heap.back() = i;
            std::push_heap(heap.begin(), heap.end(), better);
        }
    }
    std::sort_heap(heap.begin(), heap.end(), better);
    return heap;
}

// The best of a set of embeddings by exact dot product with a query, scoring
// exactly only the embeddings that can be among the best: the sketches give
// every embedding an upper bound of its score; the best few by bound are
// scored exactly, which sets a bar, and only the embeddings whose bound
// reaches the bar are scored too. An embedding left out scores below at least
// `want` scored ones, so the best `want` of the scored are the best of all,
// ties and order included.
class BestByDot {
public:
    BestByDot(std::span<const float, kEmbeddingDims> query, std::vector<const Embedding*> embeddings)
        : query_(query), embeddings_(std::move(embeddings)), dots_(embeddings_.size()),
          scored_(embeddings_.size(), false) {}

    // Largest first; equal scores keep slot order; a NaN sorts after every
    // number, so it never moves ahead of another pair. Only for scored items.
    bool better(std::size_t x, std::size_t y) const {
        const float dx = dots_[x], dy = dots_[y];
        const bool nx = std::isnan(dx), ny = std::isnan(dy);
        if (nx != ny) return ny;
        if (!nx && dx != dy) return dx > dy;
        return x < y;
    }
    float score(std::size_t i) const { return dots_[i]; }
    std::size_t size() const { return embeddings_.size(); }

    // The `want` best (all when there are fewer), best first.
    std::vector<std::size_t> best(std::size_t want) {
        auto by_score = [&](std::size_t x, std::size_t y) { return better(x, y); };
        std::vector<std::size_t> pool;
        if (want > 0 && want * kWorthPruning <= embeddings_.size()) {
            if (upper_.empty()) bound();
            // The bar: the want-th best exact score among the best `want` by
            // bound and every embedding without a bound (scored in any case).
            auto by_bound = [&](std::size_t x, std::size_t y) { return upper_[x] > upper_[y]; };
            std::vector<std::size_t> seeds;  // a heap, the lowest bound at the front
            for (std::size_t i = 0; i < embeddings_.size(); ++i) {
                if (std::isinf(upper_[i])) {
                    pool.push_back(i);
                } else if (seeds.size() < want) {
                    seeds.push_back(i);
                    std::push_heap(seeds.begin(), seeds.end(), by_bound);
                } else if (upper_[i] > upper_[seeds.front()]) {
                    std::pop_heap(seeds.begin(), seeds.end(), by_bound);
                    seeds.back() = i;
                    std::push_heap(seeds.begin(), seeds.end(), by_bound);
                }
            }
            pool.insert(pool.end(), seeds.begin(), seeds.end());
            score(pool);
            const float bar = dots_[best_first(pool, want, by_score).back()];
            // A NaN sets no bar; then every embedding is scored.
            if (!std::isnan(bar)) {
                // Every embedding that may reach the bar (those without a
                // bound included): the rest score below `want` of the pool.
                pool.clear();
                for (std::size_t i = 0; i < embeddings_.size(); ++i)
                    if (upper_[i] >= static_cast<double>(bar)) pool.push_back(i);
                score(pool);
                return best_first(pool, want, by_score);
            }
        }
        return best_first(score_all(), want, by_score);
    }

    // Scores every embedding; returns their indices.
    std::vector<std::size_t> score_all() {
        std::vector<std::size_t> all(embeddings_.size());
        for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
        score(all);
        return all;
    }

private:
    // Below this share of the embeddings, pruning pays for its bounds.
    static constexpr std::size_t kWorthPruning = 16;

    void bound() {
        upper_.assign(embeddings_.size(), std::numeric_limits<double>::infinity());
        const SketchQuery sq = sketch_query(query_);
        if (!sq.usable) return;  // nothing to bound by: every embedding is scored
        make_sketches(embeddings_.data(), embeddings_.size());
        upper_bounds(sq, embeddings_.data(), embeddings_.size(), upper_.data());
    }

    // Scores exactly those of `items` not scored yet.
    void score(std::span<const std::size_t> items) {
        std::vector<std::size_t> fresh;
        std::vector<const float*> vecs;
        for (std::size_t i : items) {
            if (scored_[i]) continue;
            scored_[i] = true;
            fresh.push_back(i);
            vecs.push_back(embeddings_[i]->values.data());
        }
        std::vector<float> out(vecs.size());
        dot_many(query_.data(), vecs.data(), vecs.size(), -0.0f, out.data());
        for (std::size_t k = 0; k < fresh.size(); ++k) dots_[fresh[k]] = out[k];
    }

    std::span<const float, kEmbeddingDims> query_;
    std::vector<const Embedding*> embeddings_;
    std::vector<float> dots_;
    std::vector<bool> scored_;
    std::vector<double> upper_;  // of each embedding, once bound() has run
};

}  // namespace

Traversal traverse_by_embedding(const GraphArena& graph, std::span<const float, kEmbeddingDims> query,
                                std::size_t limit, std::optional<std::string_view> workspace) {
    Traversal out;
    std::vector<const Embedding*> embeddings;
    std::vector<const Node*> nodes;
    graph.for_each_node([&](NodeKey, const Node& n) {
        ++out.nodes_visited;
        if (!n.embedding || !workspace_visible(n.workspace_id, workspace)) return;
        embeddings.push_back(n.embedding.get());
        nodes.push_back(&n);
    });
    BestByDot ranking(query, std::move(embeddings));

    // Candidates are taken best first and only those few are asked for their
    // insight text; a node without one is passed over, which gives the same
    // items as filtering every node first. The best `want` candidates are
    // asked for; when too many of them lack an insight, more are asked for,
    // and after a few tries every candidate's insight is read once and the
    // best are picked among those that have one (so a graph where few nodes
    // have insights costs one more pass, not many).
    const auto insight_key = CompactMap::resolve(kInsightTextProperty);
    constexpr int kWidenings = 3;
    std::size_t want = limit;
    for (int round = 0; out.items.size() < limit; ++round) {
        out.items.clear();
        if (round == kWidenings) {
            ranking.score_all();
            std::vector<std::size_t> with;
            std::vector<std::string_view> texts(nodes.size());
            for (std::size_t i = 0; i < nodes.size(); ++i)
                if (auto insight = nodes[i]->properties.read(insight_key)) {
                    with.push_back(i);
                    texts[i] = *insight;
                }
            auto by_score = [&](std::size_t x, std::size_t y) { return ranking.better(x, y); };
            for (std::size_t i : best_first(with, limit, by_score)) out.items.push_back({texts[i], ranking.score(i)});
            break;
        }
        const std::vector<std::size_t> best = ranking.best(want);
        for (std::size_t i : best) {
            if (out.items.size() == limit) break;
            if (auto insight = nodes[i]->properties.read(insight_key))
                out.items.push_back({*insight, ranking.score(i)});
        }
        if (best.size() < want || want >= ranking.size()) break;  // every candidate was seen
        want *= 4;
    }
    return out;
}

std::string_view best_persona(const GraphArena& graph, std::span<const float, kEmbeddingDims> query) {
    std::vector<const Node*> personas;
    std::vector<const float*> vecs;
    graph.for_each_at(graph.index().of_type(kinds::kPersona.node_type), [&](NodeKey, const Node& n) {
        if (n.embedding && is_kind(n, kinds::kPersona.node_type)) {
            personas.push_back(&n);
            vecs.push_back(n.embedding->values.data());
        }
    });
    std::vector<float> dots(vecs.size());
    dot_many(query.data(), vecs.data(), vecs.size(), -0.0f, dots.data());

    std::string_view best_name = kDefaultPersona;
    float best = -std::numeric_limits<float>::infinity();
    for (std::size_t j = 0; j < personas.size(); ++j) {
        if (!(dots[j] > best)) continue;  // strictly better; NaN never is
        best = dots[j];
        // A better persona without a name raises the bar but keeps the name
        // found so far.
        if (auto name = personas[j]->properties.read(kPersonaNameProperty)) best_name = *name;
    }
    return best_name;
}

}  // namespace zelk_core
