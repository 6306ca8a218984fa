#include "retrieval/traversal.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "records.hpp"
#include "retrieval/vector_kernel.hpp"

namespace zelk_core {

namespace {

// The first `count` of 0..n-1 in the order `better` defines (a strict total
// order), best first: one pass keeping a heap of the `count` best so far, so
// that picking a handful out of many costs about one comparison per item.
template <class Better>
std::vector<std::size_t> best_first(std::size_t n, std::size_t count, Better&& better) {
    std::vector<std::size_t> heap;  // the worst kept item at the front
    heap.reserve(std::min(n, count));
    for (std::size_t i = 0; i < n && count > 0; ++i) {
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

}  // namespace

Traversal traverse_by_embedding(const GraphArena& graph, std::span<const float, kEmbeddingDims> query,
                                std::size_t limit, std::optional<std::string_view> workspace) {
    Traversal out;
    std::vector<const float*> vecs;
    std::vector<const Node*> nodes;
    graph.for_each_node([&](NodeKey, const Node& n) {
        ++out.nodes_visited;
        if (!n.embedding || !workspace_visible(n.workspace_id, workspace)) return;
        vecs.push_back(n.embedding->values.data());
        nodes.push_back(&n);
    });
    std::vector<float> dots(vecs.size());
    dot_many(query.data(), vecs.data(), vecs.size(), -0.0f, dots.data());

    // Largest first; equal scores keep slot order; a NaN sorts after every
    // number, so it never moves ahead of another pair.
    auto better = [&](std::size_t x, std::size_t y) {
        float dx = dots[x], dy = dots[y];
        bool nx = std::isnan(dx), ny = std::isnan(dy);
        if (nx != ny) return ny;
        if (!nx && dx != dy) return dx > dy;
        return x < y;
    };
    // Candidates are taken best first and only those few are asked for their
    // insight text; a node without one is passed over, which gives the same
    // items as filtering every node first. The best `want` candidates come
    // from one pass with a small heap; when too many of them lack an insight,
    // the pass runs again wider, and after a few tries every candidate's
    // insight is read once and the best are picked among those that have one
    // (so a graph where few nodes have insights costs one more pass, not
    // many).
    const auto insight_key = CompactMap::resolve("semantic_insight");
    constexpr int kWidenings = 3;
    std::size_t want = limit;
    for (int round = 0; out.items.size() < limit; ++round) {
        out.items.clear();
        if (round == kWidenings) {
            std::vector<std::size_t> with;
            std::vector<std::string_view> texts;
            for (std::size_t i = 0; i < vecs.size(); ++i)
                if (auto insight = nodes[i]->properties.read(insight_key)) {
                    with.push_back(i);
                    texts.push_back(*insight);
                }
            auto better_with = [&](std::size_t x, std::size_t y) { return better(with[x], with[y]); };
            for (std::size_t j : best_first(with.size(), limit, better_with))
                out.items.push_back({texts[j], dots[with[j]]});
            break;
        }
        const std::vector<std::size_t> best = best_first(vecs.size(), want, better);
        for (std::size_t i : best) {
            if (out.items.size() == limit) break;
            if (auto insight = nodes[i]->properties.read(insight_key)) out.items.push_back({*insight, dots[i]});
        }
        if (best.size() < want || want >= vecs.size()) break;  // every candidate was seen
        want *= 4;
    }
    return out;
}

std::string_view best_persona(const GraphArena& graph, std::span<const float, kEmbeddingDims> query) {
    std::vector<const Node*> personas;
    std::vector<const float*> vecs;
    graph.for_each_at(graph.index().of_type("PersonaNode"), [&](NodeKey, const Node& n) {
        if (n.embedding && is_kind(n, "PersonaNode")) {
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
        if (auto name = personas[j]->properties.read("persona_name")) best_name = *name;
    }
    return best_name;
}

}  // namespace zelk_core
