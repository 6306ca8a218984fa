#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "check.hpp"
#include "retrieval/parallel.hpp"

using namespace zelk_core;

TEST(part_count_bounds_the_parts_by_work_and_threads) {
    CHECK_EQ(part_count(0, 4096, 8), std::size_t{1});
    CHECK_EQ(part_count(8191, 4096, 8), std::size_t{1});
    CHECK_EQ(part_count(8192, 4096, 8), std::size_t{2});
    CHECK_EQ(part_count(1 << 20, 4096, 3), std::size_t{3});
    CHECK_EQ(part_count(std::size_t{1} << 40, 1, 1000), kMaxScanThreads);
    CHECK_EQ(part_count(1 << 20, 4096, 0), std::size_t{1});
}

// Every part runs exactly once, the first in the calling thread and the
// others elsewhere; the call returns only after all of them.
TEST(run_parts_runs_each_part_once) {
    for (std::size_t parts : {1, 2, 5}) {
        std::vector<std::atomic<int>> runs(parts);
        std::vector<std::thread::id> where(parts);
        run_parts(parts, [&](std::size_t p) {
            runs[p].fetch_add(1);
            where[p] = std::this_thread::get_id();
        });
        for (std::size_t p = 0; p < parts; ++p) CHECK_EQ(runs[p].load(), 1);
        CHECK(where[0] == std::this_thread::get_id());
        for (std::size_t p = 1; p < parts; ++p) CHECK(where[p] != std::this_thread::get_id());
    }
}

// A part's exception reaches the caller once every part has ended, never a
// thread's edge (which would end the process); of several, the lowest part's.
TEST(run_parts_rethrows_the_lowest_failed_part_after_all_end) {
    for (std::size_t failing_first : {0, 1, 2}) {
        std::atomic<int> ended{0};
        std::string caught;
        try {
            run_parts(4, [&](std::size_t p) {
                ended.fetch_add(1);
                if (p >= failing_first && p != 3) throw std::runtime_error("part " + std::to_string(p));
            });
        } catch (const std::runtime_error& e) {
            caught = e.what();
        }
        CHECK_EQ(ended.load(), 4);
        CHECK(caught == "part " + std::to_string(failing_first));
    }
}
