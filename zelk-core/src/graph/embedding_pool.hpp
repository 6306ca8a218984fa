#pragma once
// Storage for embeddings: 2 MiB slabs of equal cells instead of one heap
// block each. A graph's embeddings then lie side by side in the order they
// were made, so a scan streams through them (and the kernel may back the
// slabs with huge pages), and the small blocks of property maps are no longer
// spread one per 3 KiB between them, which spares a pass over many nodes'
// maps a TLB miss per node.

#include <cstddef>

namespace zelk_core::embedding_pool {

inline constexpr std::size_t kCellBytes = 3072;  // one Embedding
inline constexpr std::size_t kCellAlign = 64;

// A cell of kCellBytes aligned to kCellAlign; throws std::bad_alloc when no
// memory is left. Safe from any thread.
void* allocate();
// Gives back a cell from allocate(). A slab whose cells are all given back is
// returned to the system (one such slab is kept for the next allocation).
void release(void* cell) noexcept;

// Slabs currently mapped, and cells in use (for tests).
std::size_t slab_count();
std::size_t live_cells();

}  // namespace zelk_core::embedding_pool
