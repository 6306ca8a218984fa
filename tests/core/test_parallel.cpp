#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "check.hpp"
#include "concurrency/parallel.hpp"

using namespace zelk_core;

TEST(part_count_bounds_the_parts_by_work_and_threads) {
    CHECK_EQ(part_count(0, 4096, 8), std::size_t{1});
    CHECK_EQ(part_count(8191, 4096, 8), std::size_t{1});
    CHECK_EQ(part_count(8192, 4096, 8), std::size_t{2});
    CHECK_EQ(part_count(1 << 20, 4096, 3), std::size_t{3});
    CHECK_EQ(part_count(std::size_t{1} << 40, 1, 1000), kMaxScanThreads);
    CHECK_EQ(part_count(1 << 20, 4096, 0), std::size_t{1});
}

// Chunks are at most the given size, yet every thread that may start gets
// one; work not worth splitting is one chunk.
TEST(chunk_size_gives_every_thread_a_chunk_up_to_the_cap) {
    CHECK_EQ(chunk_size(100000, 4096, 2, 8192), std::size_t{8192});
    CHECK_EQ(chunk_size(8200, 4096, 2, 8192), std::size_t{4100});
    CHECK_EQ(chunk_size(8200, 4096, 2, 8192, 16), std::size_t{4112});
    CHECK_EQ(chunk_size(12293, 4096, 3, 8192, 16), std::size_t{4112});
    CHECK_EQ(chunk_size(8191, 4096, 8, 8192), std::size_t{8191});
    CHECK_EQ(chunk_size(1 << 20, 4096, 1, 8192), std::size_t{1} << 20);
    CHECK_EQ(chunk_size(0, 4096, 8, 8192), std::size_t{1});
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

// Every chunk runs exactly once whatever the thread count, on no more threads
// than asked for (the caller's among them), and none at all for no chunks.
TEST(run_chunks_runs_each_chunk_once_on_at_most_the_threads_asked_for) {
    for (std::size_t threads : {1, 2, 5}) {
        for (std::size_t chunks : {0, 1, 3, 40}) {
            std::vector<std::atomic<int>> runs(chunks);
            std::mutex m;
            std::set<std::thread::id> where;
            run_chunks(chunks, threads, [&](std::size_t c) {
                runs[c].fetch_add(1);
                std::lock_guard lock(m);
                where.insert(std::this_thread::get_id());
            });
            for (std::size_t c = 0; c < chunks; ++c) CHECK_EQ(runs[c].load(), 1);
            CHECK(where.size() <= std::min(threads, chunks));
            if (threads == 1 && chunks > 0) CHECK(*where.begin() == std::this_thread::get_id());
        }
    }
}

// A thread that is held up does not hold up the chunks: the others take them
// (a fixed half each would leave nine of them waiting for it).
TEST(run_chunks_gives_a_held_up_threads_share_to_the_others) {
    std::atomic<int> others_done{0};
    bool all_done_while_held = false;
    run_chunks(20, 2, [&](std::size_t c) {
        if (c != 0) {
            others_done.fetch_add(1);
            return;
        }
        for (int i = 0; i < 2000 && others_done.load() < 19; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        all_done_while_held = others_done.load() == 19;
    });
    CHECK(all_done_while_held);
}

// A chunk's exception reaches the caller once every thread has ended, and no
// chunk is started after it; of several, the lowest chunk's.
TEST(run_chunks_rethrows_the_lowest_failed_chunk_and_takes_no_more) {
    for (std::size_t threads : {1, 3}) {
        std::atomic<int> started{0};
        std::string caught;
        try {
            run_chunks(1000, threads, [&](std::size_t c) {
                started.fetch_add(1);
                if (c == 2 || c == 5) throw std::runtime_error("chunk " + std::to_string(c));
            });
        } catch (const std::runtime_error& e) {
            caught = e.what();
        }
        CHECK(caught == "chunk 2");
        CHECK(started.load() < 1000);
    }
}
