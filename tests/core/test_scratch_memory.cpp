#include <cstdint>
#include <cstring>
#include <memory_resource>
#include <thread>
#include <vector>

#include "check.hpp"
#include "concurrency/scratch_memory.hpp"

using namespace zelk_core;

// Blocks handed out from the kept region by several threads at once never
// overlap and keep their alignment; a search that needed more than the region
// leaves a region that fits for the next one, and memory past the cap is
// never kept.
TEST(scratch_memory_hands_out_disjoint_blocks_and_keeps_one_region_within_its_cap) {
    {
        ScratchMemory first;  // takes whatever an earlier test left
        std::pmr::vector<char> big(std::size_t{8} << 20, 'x', &first);
    }
    const std::size_t kept = ScratchMemory::kept_bytes();
    CHECK(kept >= (std::size_t{8} << 20) && kept <= kMaxKeptScratchBytes);

    ScratchMemory memory;
    CHECK_EQ(ScratchMemory::kept_bytes(), 0u);  // taken while in use
    constexpr int kThreads = 4, kBlocks = 2000;
    std::vector<std::vector<std::pair<unsigned char*, std::size_t>>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kBlocks; ++i) {
                const std::size_t size = 1 + static_cast<std::size_t>((i * 37 + t) % 700);
                const std::size_t align = std::size_t{1} << (i % 7);
                auto* p = static_cast<unsigned char*>(memory.allocate(size, align));
                if (reinterpret_cast<std::uintptr_t>(p) % align != 0) p = nullptr;
                if (p) std::memset(p, t + 1, size);
                got[t].push_back({p, size});
            }
        });
    for (auto& th : threads) th.join();
    bool aligned = true, intact = true;
    for (int t = 0; t < kThreads; ++t)
        for (const auto& [p, size] : got[t]) {
            if (!p) {
                aligned = false;
                continue;
            }
            for (std::size_t i = 0; i < size; ++i) intact = intact && p[i] == t + 1;  // no other thread wrote here
        }
    CHECK(aligned);
    CHECK(intact);
    for (int t = 0; t < kThreads; ++t)
        for (const auto& [p, size] : got[t])
            if (p) memory.deallocate(p, size, 1);

}

// A search that needs more than may be kept gets it from the heap, and the
// region kept for the next one stays as it was.
TEST(scratch_memory_never_keeps_more_than_its_cap) {
    { ScratchMemory warm; std::pmr::vector<char> some(std::size_t{4} << 20, 'x', &warm); }
    const std::size_t before = ScratchMemory::kept_bytes();
    CHECK(before > 0);
    {
        ScratchMemory memory;
        void* huge = memory.allocate(kMaxKeptScratchBytes + 1, 64);  // never touched: no page is made
        CHECK(huge != nullptr);
        memory.deallocate(huge, kMaxKeptScratchBytes + 1, 64);
    }
    CHECK_EQ(ScratchMemory::kept_bytes(), before);
}
