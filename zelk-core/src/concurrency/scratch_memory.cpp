#include "concurrency/scratch_memory.hpp"

#include <sys/mman.h>

#include <mutex>

#include "huge_pages.hpp"

namespace zelk_core {

namespace {

struct Region {
    std::byte* base = nullptr;
    std::size_t capacity = 0;
};

std::mutex kept_lock;
Region kept;  // guarded by kept_lock

std::size_t round_to_huge_pages(std::size_t bytes) { return (bytes + kHugePageBytes - 1) & ~(kHugePageBytes - 1); }

// A region of `bytes` (a multiple of 2 MB), or none when the system refuses.
// Its pages are made on first touch, by the search that uses it.
Region map_region(std::size_t bytes) noexcept {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return {};
    ask_for_huge_pages(p, bytes);
    return {static_cast<std::byte*>(p), bytes};
}

void unmap_region(Region r) noexcept {
    if (r.base) munmap(r.base, r.capacity);
}

}  // namespace

ScratchMemory::ScratchMemory() noexcept {
    std::lock_guard<std::mutex> hold(kept_lock);
    base_ = kept.base;
    capacity_ = kept.capacity;
    kept = {};
}

ScratchMemory::~ScratchMemory() {
    Region mine{base_, capacity_};
    const std::size_t wanted = wanted_.load(std::memory_order_relaxed);
    if (wanted > capacity_ && wanted <= kMaxKeptScratchBytes) {
        // Too small this time: the next search gets a region that fits.
        unmap_region(mine);
        mine = map_region(round_to_huge_pages(wanted));
    }
    {
        std::lock_guard<std::mutex> hold(kept_lock);
        if (!kept.base) {
            kept = mine;
            return;
        }
    }
    unmap_region(mine);  // another search kept one first
}

std::size_t ScratchMemory::kept_bytes() noexcept {
    std::lock_guard<std::mutex> hold(kept_lock);
    return kept.capacity;
}

void* ScratchMemory::do_allocate(std::size_t bytes, std::size_t alignment) {
    wanted_.fetch_add(bytes + alignment, std::memory_order_relaxed);
    if (base_) {
        std::size_t at = used_.load(std::memory_order_relaxed);
        for (;;) {
            const std::size_t start = (at + alignment - 1) & ~(alignment - 1);
            if (start > capacity_ || bytes > capacity_ - start) break;
            if (used_.compare_exchange_weak(at, start + bytes, std::memory_order_relaxed)) return base_ + start;
        }
    }
    return std::pmr::new_delete_resource()->allocate(bytes, alignment);
}

void ScratchMemory::do_deallocate(void* p, std::size_t bytes, std::size_t alignment) {
    // Memory of the region is given back all at once, with the region.
    const auto* b = static_cast<const std::byte*>(p);
    if (base_ && b >= base_ && b < base_ + capacity_) return;
    std::pmr::new_delete_resource()->deallocate(p, bytes, alignment);
}

}  // namespace zelk_core
