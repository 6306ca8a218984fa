#pragma once
// Storage for embeddings: 2 MiB slabs of equal cells instead of one heap
// block each. A graph's embeddings then lie side by side in the order they
// were made, so a scan streams through them (and the kernel may back the
// slabs with huge pages), and the small blocks of property maps are no longer
// spread one per 3 KiB between them, which spares a pass over many nodes'
// maps a TLB miss per node.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>

namespace zelk_core::embedding_pool {

inline constexpr std::size_t kCellBytes = 3072;  // one Embedding
inline constexpr std::size_t kCellAlign = 64;

// A cell of kCellBytes aligned to kCellAlign; throws std::bad_alloc when no
// memory is left. Safe from any thread.
void* allocate();
// Gives back a cell from allocate(). A slab whose cells are all given back is
// kept in a reserve for later allocations while the reserve holds fewer
// slabs than are in use (or none), and otherwise returned to the system; the
// reserve shrinks with the slabs in use. So a graph replaced by another of
// its size (a load) leaves the next load memory that needs no clearing, and
// the system may still take back the reserve's pages when it runs short.
void release(void* cell) noexcept;

// Beside each cell, a side record of kSideRecordBytes that the cell's user may
// fill with something derived from the cell's contents (a compact sketch that
// a scan can read in place of the whole cell). A slab's side records are one
// block of their own, made on first use, so that a slab whose cells are never
// sketched costs nothing more, and a scan of sketches reads only sketches.
// `written` is set to 0 whenever the cell is handed out by allocate(): a
// record is current only while its user's mark is still there.
inline constexpr std::size_t kSideRecordBytes = 784;
struct SideRecord {
    std::atomic<std::uint32_t>* written;
    std::byte* bytes;  // kSideRecordBytes, aligned to 16
};
// The side record of a cell from allocate(); throws std::bad_alloc when its
// block cannot be made. Safe from any thread; the caller orders the writes
// of a record with its readers (through `written`).
SideRecord side_record(const void* cell);

// Slabs in use, cells in use, and empty slabs in the reserve (for tests).
std::size_t slab_count();
std::size_t live_cells();
std::size_t reserved_slab_count();
// Slabs made ready by a SlabsAhead and not yet taken (for tests).
std::size_t ready_slab_count();
// SlabsAhead helpers that may still make a slab: started, and neither waiting
// for a ready slab to be taken nor done (for tests: while it is 0, only
// allocate() changes ready_slab_count()).
std::size_t busy_helper_count();

// While it lives, a helper thread maps slabs and has their memory cleared
// ahead of allocate(), a few slabs beyond those taken (the reserve's count
// as made) and no more than `cells` cells need beyond what the reserve
// holds, so that a thread filling many cells in a row (a snapshot being
// loaded) does not also wait for the system to clear each fresh page. No
// thread is started when the reserve covers them all. Slabs made and not
// taken go to the reserve (or back to the system) when the last one ends.
// When no thread can be started, allocation goes on as without it.
class SlabsAhead {
public:
    explicit SlabsAhead(std::size_t cells) noexcept;
    ~SlabsAhead();
    SlabsAhead(const SlabsAhead&) = delete;
    SlabsAhead& operator=(const SlabsAhead&) = delete;

private:
    void make_ready(std::size_t slabs) noexcept;
    bool stop_ = false;  // guarded by the pool's mutex
    std::thread helper_;
};

}  // namespace zelk_core::embedding_pool
