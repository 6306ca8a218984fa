#pragma once
// The two process-wide structures: the graph and the lexical index, each
// behind its own reader-writer lock, each created once on first use and kept
// until the process ends. Lock order is always arena, then index.

#include "arena.hpp"
#include "bm25.hpp"
#include "rw_lock.hpp"

namespace zelk_ffi {

struct SharedArena {
    PoisonRwLock lock;
    zelk_core::GraphArena arena;
};

struct SharedIndex {
    PoisonRwLock lock;
    zelk_core::BM25Index index;
};

SharedArena& global_arena();
SharedIndex& global_bm25();

using ArenaRead = ReadGuard<zelk_core::GraphArena>;
using ArenaWrite = WriteGuard<zelk_core::GraphArena>;
using IndexRead = ReadGuard<zelk_core::BM25Index>;
using IndexWrite = WriteGuard<zelk_core::BM25Index>;

inline ArenaRead read_arena() {
    auto& s = global_arena();
    return ArenaRead(s.lock, s.arena);
}
inline ArenaWrite write_arena() {
    auto& s = global_arena();
    return ArenaWrite(s.lock, s.arena);
}
inline IndexRead read_index() {
    auto& s = global_bm25();
    return IndexRead(s.lock, s.index);
}
inline IndexWrite write_index() {
    auto& s = global_bm25();
    return IndexWrite(s.lock, s.index);
}

}  // namespace zelk_ffi
