#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "check.hpp"
#include "graph/embedding_pool.hpp"
#include "graph/node.hpp"

using namespace zelk_core;

TEST(embedding_pool_cells_are_distinct_aligned_and_slabs_go_back) {
    const std::size_t slabs0 = embedding_pool::slab_count();
    const std::size_t live0 = embedding_pool::live_cells();
    // Enough cells for a few slabs; each is filled with its own pattern, so
    // overlapping cells would show as a changed pattern.
    std::vector<std::unique_ptr<Embedding>> embs;
    for (int i = 0; i < 2500; ++i) {
        embs.push_back(std::make_unique<Embedding>());
        CHECK_EQ(reinterpret_cast<std::uintptr_t>(embs.back().get()) % embedding_pool::kCellAlign, 0u);
        embs.back()->values.fill(static_cast<float>(i));
    }
    CHECK_EQ(embedding_pool::live_cells(), live0 + 2500);
    CHECK(embedding_pool::slab_count() >= slabs0 + 3);
    for (int i = 0; i < 2500; ++i) CHECK(embs[i]->values[0] == static_cast<float>(i) && embs[i]->values[767] == static_cast<float>(i));

    // Release in random order, reallocating some: given-back cells are
    // reused and never handed out twice.
    std::mt19937 rng(3);
    std::shuffle(embs.begin(), embs.end(), rng);
    for (int i = 0; i < 1000; ++i) embs.pop_back();
    for (int i = 0; i < 400; ++i) {
        embs.push_back(std::make_unique<Embedding>());
        embs.back()->values.fill(-1.0f - static_cast<float>(i));
    }
    std::set<const Embedding*> distinct;
    std::set<float> patterns;
    for (auto& e : embs) {
        distinct.insert(e.get());
        CHECK(e->values[0] == e->values[767]);
        patterns.insert(e->values[0]);
    }
    CHECK_EQ(distinct.size(), embs.size());
    CHECK_EQ(patterns.size(), embs.size());  // no cell was written by two owners

    // Copies (Node::clone copies embeddings this way) come from the pool too.
    Embedding original;
    original.values.fill(2.5f);
    auto copy = std::make_unique<Embedding>(original);
    CHECK(*copy == original);

    embs.clear();
    copy.reset();
    CHECK_EQ(embedding_pool::live_cells(), live0);
    // Empty slabs are unmapped, apart from at most one spare.
    CHECK(embedding_pool::slab_count() <= slabs0);
}
