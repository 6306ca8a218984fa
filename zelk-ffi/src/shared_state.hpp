#pragma once
// The process-wide memory: one zelk_core::Memory (the graph and its lexical
// index), created on first use and kept until the process ends, with one
// reader-writer lock for each part. Lock order is always graph, then index.

#include "memory.hpp"
#include "poison_rw_lock.hpp"

namespace zelk_ffi {

using zelk_core::PoisonRwLock;
using zelk_core::ReadGuard;
using zelk_core::WriteGuard;

struct SharedMemory {
    PoisonRwLock graph_lock;
    PoisonRwLock lexical_lock;
    zelk_core::Memory memory;
};

SharedMemory& shared_memory();

using ArenaRead = ReadGuard<zelk_core::GraphArena>;
using ArenaWrite = WriteGuard<zelk_core::GraphArena>;
using IndexRead = ReadGuard<zelk_core::BM25Index>;
using IndexWrite = WriteGuard<zelk_core::BM25Index>;

inline ArenaRead read_arena() {
    auto& s = shared_memory();
    return ArenaRead(s.graph_lock, s.memory.graph);
}
inline ArenaWrite write_arena() {
    auto& s = shared_memory();
    return ArenaWrite(s.graph_lock, s.memory.graph);
}
inline IndexRead read_index() {
    auto& s = shared_memory();
    return IndexRead(s.lexical_lock, s.memory.lexical);
}
inline IndexWrite write_index() {
    auto& s = shared_memory();
    return IndexWrite(s.lexical_lock, s.memory.lexical);
}

// Both parts held for writing, graph first: for the changes that keep the
// graph and its lexical index in step (zelk_core::Memory's own members).
class MemoryWrite {
public:
    MemoryWrite() : graph_(write_arena()), lexical_(write_index()) {}
    zelk_core::Memory* operator->() const { return &shared_memory().memory; }
    zelk_core::Memory& operator*() const { return shared_memory().memory; }

private:
    ArenaWrite graph_;
    IndexWrite lexical_;
};

}  // namespace zelk_ffi
