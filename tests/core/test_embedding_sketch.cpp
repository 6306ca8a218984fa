// Sketch bounds and the traversal that prunes by them: the bound must hold
// for every vector the sketch covers, and the traversal must return exactly
// what scoring every embedding returns, whatever the data.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "check.hpp"
#include "graph/arena.hpp"
#include "graph/embedding_pool.hpp"
#include "records.hpp"
#include "retrieval/embedding_sketch.hpp"
#include "retrieval/traversal.hpp"
#include "retrieval/vector_kernel.hpp"

using namespace zelk_core;

namespace {

using Vec = std::vector<float>;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

Vec normal_vec(std::mt19937& rng, float scale = 1.0f) {
    std::normal_distribution<float> d;
    Vec v(kEmbeddingDims);
    for (float& x : v) x = d(rng) * scale;
    return v;
}

// Vectors that stress the bound or the ranking: ties, near ties, magnitudes
// from subnormal to huge, one large value among tiny ones, and values the
// bound does not cover at all.
std::vector<Vec> awkward_vectors(std::mt19937& rng, std::size_t count) {
    std::vector<Vec> out;
    for (std::size_t i = 0; i < count; ++i) {
        Vec v;
        switch (i % 12) {
            case 0: v = normal_vec(rng, 1e-20f); break;
            case 1: v = normal_vec(rng, 1e20f); break;
            case 2: v = out.empty() ? normal_vec(rng) : out[rng() % out.size()]; break;  // a tie
            case 3:
                v = out.empty() ? normal_vec(rng) : out[rng() % out.size()];
                v[rng() % kEmbeddingDims] = std::nextafter(v[0], kInf);  // nearly a tie
                break;
            case 4:
                v = normal_vec(rng, 1e-3f);
                v[rng() % kEmbeddingDims] = 50.0f;
                break;
            case 5: v = Vec(kEmbeddingDims, 1e-42f); break;  // subnormal
            case 6: v = Vec(kEmbeddingDims, 0.0f); break;
            case 7: v = normal_vec(rng); v[3] = kNaN; break;
            case 8: v = normal_vec(rng); v[700] = -kInf; break;
            case 9: v = normal_vec(rng, 1e34f); break;  // products may overflow
            default: v = normal_vec(rng); break;
        }
        out.push_back(std::move(v));
    }
    return out;
}

std::vector<Vec> queries(std::mt19937& rng, const std::vector<Vec>& stored) {
    std::vector<Vec> q = {normal_vec(rng), normal_vec(rng, 1e-12f), normal_vec(rng, 1e12f), stored[10],
                          Vec(kEmbeddingDims, 0.0f), Vec(kEmbeddingDims, 1e-35f)};
    Vec with_nan = normal_vec(rng);
    with_nan[5] = kNaN;
    q.push_back(with_nan);
    Vec spike(kEmbeddingDims, 0.0f);
    spike[17] = 1.0f;
    q.push_back(spike);
    return q;
}

std::unique_ptr<Embedding> embedding_of(const Vec& v) {
    auto e = std::make_unique<Embedding>();
    std::memcpy(e->values.data(), v.data(), sizeof(Embedding::values));
    return e;
}

bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

TEST(sketch_bounds_hold_for_every_covered_vector_on_every_kernel_level) {
    std::mt19937 rng(7);
    const std::vector<Vec> stored = awkward_vectors(rng, 240);
    const std::vector<Vec> qs = queries(rng, stored);
    std::vector<std::int8_t> first_steps;
    // Sketches made on each level (fresh cells each time), then bounded on
    // each level.
    for (KernelLevel make_level : {KernelLevel::Scalar, KernelLevel::Avx2}) {
        std::vector<std::unique_ptr<Embedding>> owned;
        std::vector<const Embedding*> embeddings;
        for (const Vec& v : stored) {
            owned.push_back(embedding_of(v));
            embeddings.push_back(owned.back().get());
        }
        make_sketches(make_level, embeddings.data(), embeddings.size());
        std::vector<std::int8_t> steps;  // every sketch's bytes, the same whatever made them
        for (const Embedding* e : embeddings) {
            const auto* sketch = reinterpret_cast<const EmbeddingSketch*>(embedding_pool::side_record(e).bytes);
            steps.insert(steps.end(), std::begin(sketch->values), std::end(sketch->values));
        }
        if (first_steps.empty()) first_steps = steps;
        CHECK(steps == first_steps);
        for (const Vec& q : qs) {
            const SketchQuery sq = sketch_query(std::span<const float, kEmbeddingDims>(q.data(), kEmbeddingDims));
            std::vector<double> reference;
            for (KernelLevel level : {KernelLevel::Scalar, KernelLevel::Avx2, KernelLevel::Avx512}) {
                std::vector<double> upper(embeddings.size());
                upper_bounds(level, sq, embeddings.data(), embeddings.size(), upper.data());
                if (reference.empty()) reference = upper;
                CHECK(upper == reference);  // integer sums: every level the same
                for (std::size_t j = 0; j < embeddings.size(); ++j) {
                    const float exact = dot_scalar(q.data(), embeddings[j]->values.data(), -0.0f);
                    if (std::isnan(exact)) {
                        CHECK(std::isinf(upper[j]));
                        continue;
                    }
                    CHECK(upper[j] >= static_cast<double>(exact));
                }
            }
        }
    }
    // A pair whose roundings all err the same way, each by nearly half a
    // step: the bound's worst case, met within a fraction of a percent.
    Vec x(kEmbeddingDims), y(kEmbeddingDims);
    for (std::size_t i = 0; i < kEmbeddingDims; ++i) {
        x[i] = i == 0 ? 16383.0f : static_cast<float>(i % 1000) + 0.49f;
        y[i] = 0.01f * (i == 0 ? 127.0f : static_cast<float>(i % 100) + 0.49f);
    }
    auto worst = embedding_of(y);
    const Embedding* worst_p = worst.get();
    make_sketches(&worst_p, 1);
    const SketchQuery worst_q = sketch_query(std::span<const float, kEmbeddingDims>(x.data(), kEmbeddingDims));
    for (KernelLevel level : {KernelLevel::Scalar, KernelLevel::Avx2, KernelLevel::Avx512}) {
        double upper = 0.0;
        upper_bounds(level, worst_q, &worst_p, 1, &upper);
        CHECK(upper >= static_cast<double>(dot_scalar(x.data(), y.data(), -0.0f)));
    }

    // A bound that held only by being huge would prune nothing: for ordinary
    // vectors it is within a few percent of |x| |e|.
    const Vec q = normal_vec(rng);
    const SketchQuery sq = sketch_query(std::span<const float, kEmbeddingDims>(q.data(), kEmbeddingDims));
    for (int i = 0; i < 50; ++i) {
        auto e = embedding_of(normal_vec(rng));
        const Embedding* p = e.get();
        make_sketches(&p, 1);
        double upper = 0.0;
        upper_bounds(sq, &p, 1, &upper);
        const double exact = dot_scalar(q.data(), p->values.data(), -0.0f);
        const double norms = std::sqrt(dot_scalar(q.data(), q.data(), 0.0f)) *
                             std::sqrt(dot_scalar(p->values.data(), p->values.data(), 0.0f));
        CHECK(upper >= exact && upper - exact < 0.05 * norms);
    }
}

namespace {

// What the traversal must return: every visible node with an embedding and
// an insight scored exactly, best first, equal scores in slot order, NaN last.
std::vector<TraversalItem> every_node_scored(const GraphArena& graph, const Vec& q, std::size_t limit,
                                             std::optional<std::string_view> workspace) {
    struct Scored {
        std::uint32_t slot;
        float score;
        std::string_view insight;
    };
    std::vector<Scored> all;
    graph.for_each_node([&](NodeKey k, const Node& n) {
        if (!n.embedding || !workspace_visible(n.workspace_id, workspace)) return;
        auto insight = n.properties.read("semantic_insight");
        if (!insight) return;
        all.push_back({k.idx, dot_scalar(q.data(), n.embedding->values.data(), -0.0f), *insight});
    });
    std::stable_sort(all.begin(), all.end(), [](const Scored& a, const Scored& b) {
        if (std::isnan(a.score) != std::isnan(b.score)) return std::isnan(b.score);
        return !std::isnan(a.score) && a.score > b.score;
    });
    std::vector<TraversalItem> out;
    for (std::size_t i = 0; i < std::min(limit, all.size()); ++i) out.push_back({all[i].insight, all[i].score});
    return out;
}

// Checks every query and limit against scoring every node.
void check_traversals(const GraphArena& graph, const std::vector<Vec>& qs) {
    for (const Vec& q : qs) {
        for (std::size_t limit : {3, 10}) {
            for (std::optional<std::string_view> ws : {std::optional<std::string_view>("ws"), std::optional<std::string_view>()}) {
                const Traversal got = traverse_by_embedding(
                    graph, std::span<const float, kEmbeddingDims>(q.data(), kEmbeddingDims), limit, ws);
                const std::vector<TraversalItem> want = every_node_scored(graph, q, limit, ws);
                CHECK(got.items.size() == want.size());
                for (std::size_t i = 0; i < std::min(got.items.size(), want.size()); ++i) {
                    CHECK(got.items[i].insight == want[i].insight);
                    CHECK(same_bits(got.items[i].score, want[i].score));
                }
            }
        }
    }
}

NodeKey add_node(GraphArena& graph, const Vec& v, int i, bool with_insight) {
    Node n;
    n.id = static_cast<std::uint64_t>(i);
    if (i % 9 != 0) n.workspace_id = i % 9 == 1 ? "other" : "ws";
    n.embedding = embedding_of(v);
    n.properties.write("node_type", "KnowledgeItem", 1);
    if (with_insight) n.properties.write("semantic_insight", "insight " + std::to_string(i), 1);
    return graph.insert_node(std::move(n));
}

}  // namespace

TEST(a_pruned_traversal_returns_what_scoring_every_node_returns) {
    std::mt19937 rng(11);
    // Many nodes, so that the sketches prune; awkward vectors among them.
    const std::vector<Vec> stored = awkward_vectors(rng, 3000);
    GraphArena graph;
    for (std::size_t i = 0; i < stored.size(); ++i) add_node(graph, stored[i], static_cast<int>(i), true);
    check_traversals(graph, queries(rng, stored));

    // Few insights: the traversal asks for more and more candidates.
    GraphArena sparse;
    for (int i = 0; i < 4000; ++i) add_node(sparse, normal_vec(rng), i, i % 97 == 0);
    check_traversals(sparse, {normal_vec(rng), stored[0]});
}

TEST(a_sketch_is_made_again_when_its_cell_holds_a_new_embedding) {
    std::mt19937 rng(13);
    GraphArena graph;
    std::vector<NodeKey> keys;
    std::vector<Vec> first;
    for (int i = 0; i < 2000; ++i) {
        first.push_back(normal_vec(rng));
        keys.push_back(add_node(graph, first.back(), i, true));
    }
    const Vec q = normal_vec(rng);
    check_traversals(graph, {q});  // every sketch made
    // The nodes removed and others made in their cells, each with the
    // negation of an old vector: a stale sketch would bound the new best
    // (an old worst) far too low.
    for (NodeKey k : keys) graph.remove_node(k);
    for (int i = 0; i < 2000; ++i) {
        Vec v = first[static_cast<std::size_t>(i)];
        for (float& x : v) x = -x;
        add_node(graph, v, i, true);
    }
    check_traversals(graph, {q});
}

TEST(sketches_made_and_bounded_on_several_threads_match_one_thread) {
    // Enough embeddings for the making and the bounding to be split when the
    // machine has two cores or more (each is the same either way).
    std::mt19937 rng(17);
    std::vector<std::unique_ptr<Embedding>> owned;
    std::vector<const Embedding*> embeddings;
    for (int i = 0; i < 9000; ++i) {
        owned.push_back(embedding_of(normal_vec(rng)));
        embeddings.push_back(owned.back().get());
    }
    make_sketches(embeddings.data(), embeddings.size());
    // Every embedding has its own sketch (none missing, none stale): its
    // scale is its largest magnitude over 127.
    bool every_scale = true;
    for (const Embedding* e : embeddings) {
        float largest = 0.0f;
        for (float v : e->values) largest = std::max(largest, std::fabs(v));
        const auto* sketch = reinterpret_cast<const EmbeddingSketch*>(embedding_pool::side_record(e).bytes);
        every_scale = every_scale && sketch->usable &&
                      sketch->scale == static_cast<float>(static_cast<double>(largest) / 127.0);
    }
    CHECK(every_scale);
    // Bounding 40,000 entries (the embeddings over and over) split, and whole.
    std::vector<const Embedding*> many;
    for (std::size_t j = 0; j < 40000; ++j) many.push_back(embeddings[(j * 7) % embeddings.size()]);
    const Vec q = normal_vec(rng);
    const SketchQuery sq = sketch_query(std::span<const float, kEmbeddingDims>(q.data(), kEmbeddingDims));
    std::vector<double> split(many.size()), whole(many.size());
    upper_bounds(sq, many.data(), many.size(), split.data());
    upper_bounds(best_kernel_level(), sq, many.data(), many.size(), whole.data());
    CHECK(split == whole);
    // Sketches written to the wrong cells would break the bounds.
    bool all_hold = true;
    for (std::size_t j = 0; j < many.size(); ++j)
        all_hold = all_hold && whole[j] >= static_cast<double>(dot_scalar(q.data(), many[j]->values.data(), -0.0f));
    CHECK(all_hold);
}
