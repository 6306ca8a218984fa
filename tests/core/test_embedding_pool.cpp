#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <thread>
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

    // Copies of an embedding come from the pool too.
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

namespace {

// Waits until `ok` holds, for up to half a minute (a generous bound for a
// busy machine: only a failing check waits that long); says whether it did.
template <class Ok>
bool eventually(Ok ok) {
    for (int i = 0; i < 3000 && !ok(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return ok();
}

}  // namespace

TEST(slabs_ahead_readies_a_few_slabs_which_allocation_takes_and_gives_back_the_rest) {
    using embedding_pool::busy_helper_count;
    using embedding_pool::ready_slab_count;
    // Slabs in reserve are taken first and count as made: cells are held
    // until none is left, so that what the helper makes is all there is.
    std::vector<std::unique_ptr<Embedding>> holding;
    while (embedding_pool::reserved_slab_count() > 0 && holding.size() < 100'000)
        holding.push_back(std::make_unique<Embedding>());
    CHECK_EQ(embedding_pool::reserved_slab_count(), 0u);
    const std::size_t slabs0 = embedding_pool::slab_count();
    const std::size_t live0 = embedding_pool::live_cells();
    std::vector<std::unique_ptr<Embedding>> embs;
    {
        embedding_pool::SlabsAhead ahead(100'000);
        // A few slabs are made ahead, never all that 100,000 cells would
        // fill: once the helper waits, the count is what it made.
        CHECK(eventually([] { return busy_helper_count() == 0; }));
        CHECK_EQ(ready_slab_count(), 4u);
        for (int i = 0; i < 3000; ++i) {
            embs.push_back(std::make_unique<Embedding>());
            embs.back()->values.fill(static_cast<float>(i));
        }
        // Taking slabs lets the helper make more, up to the same few, and
        // wait again.
        CHECK(eventually([] { return ready_slab_count() == 4 && busy_helper_count() == 0; }));
        CHECK_EQ(ready_slab_count(), 4u);
    }
    CHECK_EQ(ready_slab_count(), 0u);
    CHECK_EQ(busy_helper_count(), 0u);
    std::set<const Embedding*> distinct;
    for (int i = 0; i < 3000; ++i) {
        distinct.insert(embs[i].get());
        CHECK(embs[i]->values[0] == static_cast<float>(i) && embs[i]->values[767] == static_cast<float>(i));
    }
    CHECK_EQ(distinct.size(), embs.size());
    CHECK_EQ(embedding_pool::live_cells(), live0 + 3000);
    embs.clear();
    CHECK_EQ(embedding_pool::live_cells(), live0);
    CHECK(embedding_pool::slab_count() <= slabs0);

    // No more slabs than the cells need: one cell, one slab, and the helper
    // is done; none for none, and no helper at all. (The slabs just emptied
    // went to the reserve, and the readied ones left over too: cells are
    // held again until it is empty.)
    while (embedding_pool::reserved_slab_count() > 0 && holding.size() < 200'000)
        holding.push_back(std::make_unique<Embedding>());
    CHECK_EQ(embedding_pool::reserved_slab_count(), 0u);
    {
        embedding_pool::SlabsAhead one(1);
        CHECK(eventually([] { return busy_helper_count() == 0; }));
        CHECK_EQ(ready_slab_count(), 1u);
    }
    {
        embedding_pool::SlabsAhead none(0);
        CHECK_EQ(busy_helper_count(), 0u);
        CHECK_EQ(ready_slab_count(), 0u);
    }
    CHECK_EQ(ready_slab_count(), 0u);
}

TEST(slabs_emptied_while_others_are_in_use_are_kept_and_taken_first) {
    using embedding_pool::reserved_slab_count;
    using embedding_pool::side_record;
    const std::size_t live0 = embedding_pool::live_cells();
    auto fill = [](std::vector<std::unique_ptr<Embedding>>& embs, int count, float base) {
        for (int i = 0; i < count; ++i) {
            embs.push_back(std::make_unique<Embedding>());
            embs.back()->values.fill(base + static_cast<float>(i));
        }
    };
    // A graph, its cells' side records written (as sketches are), then a
    // second graph of its size made while it lives, as a load makes one.
    std::vector<std::unique_ptr<Embedding>> first, second, third;
    fill(first, 3000, 0.0f);
    std::set<std::pair<const void*, const std::byte*>> first_records;
    for (const auto& e : first) {
        const auto record = side_record(e.get());
        record.written->store(1);
        first_records.insert({e.get(), record.bytes});
    }
    fill(second, 3000, 10'000.0f);
    const std::size_t reserved0 = reserved_slab_count();

    // The first goes: the slabs it emptied (3000 cells fill four whole ones)
    // are kept rather than given back, as long as no more than are in use.
    first.clear();
    CHECK(reserved_slab_count() >= reserved0 + 4);
    CHECK(reserved_slab_count() <= std::max<std::size_t>(1, embedding_pool::slab_count()));

    // A third, as the next load: its cells come from the kept slabs, each
    // with its slab's side block and its record marked unwritten, and no
    // cell is handed out twice.
    const std::size_t reserved1 = reserved_slab_count();
    fill(third, 2000, 20'000.0f);
    CHECK(reserved_slab_count() + 2 <= reserved1);
    std::size_t reused = 0;
    for (const auto& e : third) {
        const auto record = side_record(e.get());
        CHECK_EQ(record.written->load(), 0u);
        // A cell at an address the first graph used lies in a slab kept
        // from it: its side block must be the one it had.
        const auto same = first_records.lower_bound({e.get(), nullptr});
        if (same != first_records.end() && same->first == e.get()) {
            CHECK(same->second == record.bytes);
            ++reused;
        }
    }
    CHECK(reused >= 1000);
    std::set<const Embedding*> distinct;
    for (const auto* embs : {&second, &third})
        for (const auto& e : *embs) {
            distinct.insert(e.get());
            CHECK(e->values[0] == e->values[767]);
        }
    CHECK_EQ(distinct.size(), second.size() + third.size());
    for (int i = 0; i < 3000; ++i) CHECK(second[i]->values[0] == 10'000.0f + static_cast<float>(i));
    for (int i = 0; i < 2000; ++i) CHECK(third[i]->values[0] == 20'000.0f + static_cast<float>(i));

    // With a slab in reserve for each a helper would make, it makes none.
    {
        embedding_pool::SlabsAhead ahead(600);
        CHECK(eventually([] { return embedding_pool::busy_helper_count() == 0; }));
        CHECK_EQ(embedding_pool::ready_slab_count(), 0u);
    }

    // Everything goes: the reserve shrinks with the slabs in use.
    second.clear();
    third.clear();
    CHECK_EQ(embedding_pool::live_cells(), live0);
    CHECK(reserved_slab_count() <= std::max<std::size_t>(1, embedding_pool::slab_count()));
}
