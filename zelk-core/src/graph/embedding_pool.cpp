#include "graph/embedding_pool.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define ZELK_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define ZELK_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define ZELK_POISON(p, n) ((void)(p), (void)(n))
#define ZELK_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace zelk_core::embedding_pool {

namespace {

constexpr std::size_t kSlabBytes = std::size_t{2} << 20;  // aligned to its size, so a cell finds its slab
constexpr std::size_t kCells = kSlabBytes / kCellBytes;  // cell 0 holds the slab's header

// Slabs a SlabsAhead keeps made beyond those taken (counting the reserve's):
// a slab lasts a loading thread hundreds of cells, and clearing one takes a
// fraction of that time.
constexpr std::size_t kReadyAhead = 4;

// The side records of one slab's cells, by cell number.
struct SideBlock {
    std::atomic<std::uint32_t> written[kCells];
    alignas(16) std::byte records[kCells][kSideRecordBytes];
};
static_assert(kSideRecordBytes % 16 == 0);

// A slab's header lives in its cell 0, and a reserved slab's pages may be
// taken back by the system (which then hands back zeros): so a slab taken
// from the reserve gets a new header, and what the header must not lose
// (its side block) is kept beside it in the reserve.
struct Slab {
    Slab* prev = nullptr;  // in the list of slabs with a free cell
    Slab* next = nullptr;
    // Cells given back, by number, the last given back on top. Kept here
    // rather than in the cells themselves: a graph torn down gives back
    // every cell, and writing into each (cold) cell would cost a trip to
    // memory per embedding.
    std::uint16_t free[kCells];
    std::size_t free_count = 0;
    std::size_t fresh = 1;     // cells from here on were never handed out
    std::size_t live = 0;
    bool listed = false;
    std::atomic<SideBlock*> side{nullptr};  // made on first use, under the pool's mutex
    char* cell(std::size_t i) { return reinterpret_cast<char*>(this) + i * kCellBytes; }
    bool has_room() const { return free_count > 0 || fresh < kCells; }
};
static_assert(sizeof(Slab) <= kCellBytes && kCellBytes % kCellAlign == 0 && kCells <= 0xFFFF);

Slab* slab_of(const void* cell) {
    return reinterpret_cast<Slab*>(reinterpret_cast<std::uintptr_t>(cell) & ~(kSlabBytes - 1));
}

std::size_t cell_number(const void* cell) {
    return (reinterpret_cast<std::uintptr_t>(cell) & (kSlabBytes - 1)) / kCellBytes;
}

// An empty slab kept back from the system, and its side block (if any).
struct Reserved {
    Slab* slab;
    SideBlock* side;
};

struct Pool {
    std::mutex mutex;
    Slab* with_room = nullptr;  // slabs with a free cell, most recently made first
    // Empty slabs kept for the next allocations, most recently emptied last;
    // not counted in `slabs`. At most as many as there are slabs in use, and
    // one when none is: a graph replaced by a load leaves its slabs here for
    // the next load, which then fills memory that is already the process's
    // rather than having the system clear fresh pages for it. All but one
    // are marked free for the system to take back (MADV_FREE) should it
    // need the memory.
    std::vector<Reserved> reserve;
    Slab* ready = nullptr;      // made by SlabsAhead helpers, linked by `next`; not counted in `slabs`
    std::size_t ready_count = 0;
    std::size_t helpers = 0;  // SlabsAhead objects with a thread
    std::size_t busy = 0;     // of their threads, those neither waiting nor done
    std::condition_variable ready_taken;
    std::size_t slabs = 0;
    std::size_t live = 0;

    void link(Slab* s) {
        s->prev = nullptr;
        s->next = with_room;
        if (with_room) with_room->prev = s;
        with_room = s;
        s->listed = true;
    }
    void unlink(Slab* s) {
        if (s->prev) s->prev->next = s->next;
        else with_room = s->next;
        if (s->next) s->next->prev = s->prev;
        s->prev = s->next = nullptr;
        s->listed = false;
    }
};

// Never destroyed: embeddings of the process-wide graph may be released
// while static objects are torn down at exit.
Pool& pool() {
    static Pool* p = new Pool;
    return *p;
}

Slab* map_slab() {
    // Twice the size, then the unaligned ends are given back.
    void* raw = mmap(nullptr, 2 * kSlabBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (start + kSlabBytes - 1) & ~(kSlabBytes - 1);
    if (aligned > start) munmap(raw, aligned - start);
    if (const std::uintptr_t tail = start + 2 * kSlabBytes - (aligned + kSlabBytes))
        munmap(reinterpret_cast<void*>(aligned + kSlabBytes), tail);
    void* slab = reinterpret_cast<void*>(aligned);
#ifdef MADV_HUGEPAGE
    madvise(slab, kSlabBytes, MADV_HUGEPAGE);  // a hint; refusals change nothing
#endif
    ZELK_POISON(static_cast<char*>(slab) + kCellBytes, kSlabBytes - kCellBytes);
    return new (slab) Slab;
}

void unmap_slab(Slab* s, SideBlock* side) {
    delete side;
    ZELK_UNPOISON(s, kSlabBytes);  // the addresses may be mapped again for others
    munmap(s, kSlabBytes);
}

// An empty slab (not counted in `slabs` any more) goes to the reserve while
// that holds fewer than the slabs in use (or none), else back to the system.
// Called with the pool's mutex held.
void retire(Pool& p, Slab* s) noexcept {
    SideBlock* side = s->side.load(std::memory_order_relaxed);
    const std::size_t room = p.slabs > 1 ? p.slabs : 1;
    if (p.reserve.size() < room) {
        try {
            p.reserve.push_back({s, side});
#ifdef MADV_FREE
            // The first one stays as it is, so that cells given back and
            // taken again at a slab's edge do not cost a system call each.
            if (p.reserve.size() > 1) madvise(s, kSlabBytes, MADV_FREE);  // a hint; refusals keep the pages
#endif
            return;
        } catch (...) {
            // No room to list it: it goes back to the system.
        }
    }
    unmap_slab(s, side);
}

// The most recently reserved slab, with a new header and its side block.
Slab* take_reserved(Pool& p) {
    const Reserved r = p.reserve.back();
    p.reserve.pop_back();
    Slab* s = new (r.slab) Slab;
    s->side.store(r.side, std::memory_order_relaxed);
    return s;
}

}  // namespace

void* allocate() {
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    Slab* s = p.with_room;
    if (!s) {
        if (!p.reserve.empty()) {
            s = take_reserved(p);
            if (p.helpers > 0) p.ready_taken.notify_all();
        } else if (p.ready) {
            s = std::exchange(p.ready, p.ready->next);
            --p.ready_count;
            p.ready_taken.notify_all();
        } else {
            s = map_slab();
        }
        ++p.slabs;
        p.link(s);
    }
    char* cell;
    if (s->free_count > 0) {
        cell = s->cell(s->free[--s->free_count]);
    } else {
        cell = s->cell(s->fresh++);
    }
    ZELK_UNPOISON(cell, kCellBytes);
    // The cell's contents are about to change: its side record no longer
    // describes them.
    if (SideBlock* side = s->side.load(std::memory_order_relaxed))
        side->written[cell_number(cell)].store(0, std::memory_order_relaxed);
    ++s->live;
    ++p.live;
    if (!s->has_room()) p.unlink(s);
    return cell;
}

void release(void* cell) noexcept {
    if (!cell) return;
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    Slab* s = slab_of(cell);
    ZELK_POISON(cell, kCellBytes);
    s->free[s->free_count++] = static_cast<std::uint16_t>(cell_number(cell));
    --s->live;
    --p.live;
    if (s->live == 0) {
        if (s->listed) p.unlink(s);
        --p.slabs;
        retire(p, s);
        // The reserve shrinks with the slabs in use.
        const std::size_t room = p.slabs > 1 ? p.slabs : 1;
        while (p.reserve.size() > room) {
            const Reserved r = p.reserve.front();
            p.reserve.erase(p.reserve.begin());
            unmap_slab(r.slab, r.side);
        }
    } else if (!s->listed) {
        p.link(s);
    }
}

SideRecord side_record(const void* cell) {
    Slab* s = slab_of(cell);
    SideBlock* side = s->side.load(std::memory_order_acquire);
    if (!side) {
        Pool& p = pool();
        std::lock_guard lock(p.mutex);
        side = s->side.load(std::memory_order_relaxed);
        if (!side) {
            // Only the marks are set (atomics start at 0): the records are
            // written before they are read. From the heap, which a process
            // that has freed memory hands back without fresh pages.
            side = new SideBlock;
            s->side.store(side, std::memory_order_release);
        }
    }
    const std::size_t i = cell_number(cell);
    return {&side->written[i], side->records[i]};
}

std::size_t slab_count() {
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    return p.slabs;
}

std::size_t live_cells() {
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    return p.live;
}

std::size_t reserved_slab_count() {
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    return p.reserve.size();
}

std::size_t ready_slab_count() {
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    return p.ready_count;
}

std::size_t busy_helper_count() {
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    return p.busy;
}

SlabsAhead::SlabsAhead(std::size_t cells) noexcept {
    std::size_t slabs = (cells + kCells - 2) / (kCells - 1);  // cell 0 of each holds its header
    Pool& p = pool();
    try {
        std::lock_guard lock(p.mutex);
        // The reserve's slabs are taken first, and need no helper.
        slabs -= std::min(slabs, p.reserve.size());
        if (slabs == 0) return;
        helper_ = std::thread([this, slabs] { make_ready(slabs); });
        ++p.helpers;
        ++p.busy;
    } catch (...) {
        // No helper: allocate() maps and clears its slabs itself.
    }
}

void SlabsAhead::make_ready(std::size_t slabs) noexcept {
    Pool& p = pool();
    try {
        for (std::size_t made = 0; made < slabs; ++made) {
            {
                std::unique_lock lock(p.mutex);
                auto ahead = [&] { return p.ready_count + p.reserve.size() >= kReadyAhead; };
                if (!stop_ && ahead()) {
                    --p.busy;
                    p.ready_taken.wait(lock, [&] { return stop_ || !ahead(); });
                    ++p.busy;
                }
                if (stop_) break;
            }
            // Mapping writes the slab's header, which has the system clear
            // the (huge) page; asking for the rest covers small pages.
            Slab* s = map_slab();
#ifdef MADV_POPULATE_WRITE
            madvise(s, kSlabBytes, MADV_POPULATE_WRITE);  // a hint; refusals leave it to the first writes
#endif
            std::lock_guard lock(p.mutex);
            s->next = std::exchange(p.ready, s);
            ++p.ready_count;
        }
    } catch (...) {
        // Out of memory (or a lock failed): allocate() maps its own slabs.
    }
    try {
        std::lock_guard lock(p.mutex);
        --p.busy;
    } catch (...) {
        // Only busy_helper_count() is left too high.
    }
}

SlabsAhead::~SlabsAhead() {
    if (!helper_.joinable()) return;
    Pool& p = pool();
    {
        std::lock_guard lock(p.mutex);
        stop_ = true;
    }
    p.ready_taken.notify_all();
    helper_.join();
    std::lock_guard lock(p.mutex);
    if (--p.helpers > 0) return;
    while (Slab* s = p.ready) {
        p.ready = s->next;
        --p.ready_count;
        retire(p, s);
    }
}

}  // namespace zelk_core::embedding_pool
