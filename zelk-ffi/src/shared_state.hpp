#pragma once
// A memory the functions work on, with one reader-writer lock for each of
// its parts (lock order: always graph, then index), and the views through
// which every body holds it. The module's own memory is created on first
// use and kept until the process ends; a store (store.hpp) owns another.
//
// Every body takes its holds through one of the three views below, so the
// lock order and what each kind of call may touch are written here once:
//
//     GraphRead     the graph, read          (look-ups and listings)
//     MemoryRead    graph and index, read    (searches, saves)
//     MemoryWrite   graph and index, written (every change: the one door)

#include <cstdint>

#include "memory.hpp"
#include "poison_rw_lock.hpp"
#include "py_ref.hpp"

namespace zelk_core {
class DurableDirectory;
}

namespace zelk_ffi {

using zelk_core::PoisonRwLock;
using zelk_core::ReadGuard;
using zelk_core::WriteGuard;

struct SharedMemory {
    PoisonRwLock graph_lock;
    PoisonRwLock lexical_lock;
    zelk_core::Memory memory;
    // The directory a store keeps its memory in (its journal hears of every
    // change); null for the module's memory and for stores in memory only.
    zelk_core::DurableDirectory* directory = nullptr;
    // Set by a store's close(): every later call is refused.
    bool closed = false;
};

// The module's memory.
SharedMemory& shared_memory();
// The memory a function works on: a store's when `self` is a store, else
// (`self` is the module) the module's.
SharedMemory& memory_of(PyObject* self);

class GraphRead {
public:
    explicit GraphRead(SharedMemory& m) : memory_(m), graph_(m.graph_lock, m.memory.graph()) {}
    const zelk_core::GraphArena& operator*() const { return memory_.memory.graph(); }
    const zelk_core::GraphArena* operator->() const { return &memory_.memory.graph(); }

private:
    SharedMemory& memory_;
    ReadGuard<zelk_core::GraphArena> graph_;
};

class MemoryRead {
public:
    explicit MemoryRead(SharedMemory& m)
        : memory_(m), graph_(m.graph_lock, m.memory.graph()), lexical_(m.lexical_lock, m.memory.lexical()) {}
    const zelk_core::Memory& operator*() const { return memory_.memory; }
    const zelk_core::Memory* operator->() const { return &memory_.memory; }

private:
    SharedMemory& memory_;
    ReadGuard<zelk_core::GraphArena> graph_;
    ReadGuard<zelk_core::BM25Index> lexical_;  // taken after the graph's, as everywhere
};

class MemoryWrite {
public:
    explicit MemoryWrite(SharedMemory& m)
        : memory_(m), graph_(m.graph_lock, m.memory), lexical_(m.lexical_lock, m.memory) {}
    zelk_core::Memory& operator*() const { return memory_.memory; }
    zelk_core::Memory* operator->() const { return &memory_.memory; }

private:
    SharedMemory& memory_;
    WriteGuard<zelk_core::Memory> graph_;
    WriteGuard<zelk_core::Memory> lexical_;  // taken after the graph's, as everywhere
};

}  // namespace zelk_ffi
