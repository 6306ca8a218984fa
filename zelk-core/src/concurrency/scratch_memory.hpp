#pragma once
// Memory for the lists a large search builds and drops within one call
// (candidates, signals, orders, hits, the answer's score digits): one region
// kept from one search to the next, so that a search over a million
// candidates does not map, fault in and clear some hundreds of megabytes of
// fresh pages on every call, and backed by 2 MB pages, so that reading those
// lists in score order does not miss the TLB at every step.
//
// A ScratchMemory takes the kept region when it is made (a search running
// beside another gets none and allocates as usual), hands out memory from it
// by bumping an offset (from any thread), and gives it back when destroyed.
// Whatever does not fit comes from the heap, and the next region is made
// large enough for it. At most one region is kept, of at most
// kMaxKeptScratchBytes: a larger need is met from the heap each time.

#include <atomic>
#include <cstddef>
#include <memory_resource>

namespace zelk_core {

inline constexpr std::size_t kMaxKeptScratchBytes = std::size_t{512} << 20;

class ScratchMemory final : public std::pmr::memory_resource {
public:
    ScratchMemory() noexcept;
    ~ScratchMemory() override;
    ScratchMemory(const ScratchMemory&) = delete;
    ScratchMemory& operator=(const ScratchMemory&) = delete;

    // The bytes of the region kept between searches (for tests and reports).
    static std::size_t kept_bytes() noexcept;

private:
    void* do_allocate(std::size_t bytes, std::size_t alignment) override;
    void do_deallocate(void* p, std::size_t bytes, std::size_t alignment) override;
    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }

    std::byte* base_ = nullptr;
    std::size_t capacity_ = 0;
    std::atomic<std::size_t> used_{0};    // bytes of the region handed out
    std::atomic<std::size_t> wanted_{0};  // bytes asked for, region and heap alike
};

}  // namespace zelk_core
