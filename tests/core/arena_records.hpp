#pragma once
// Test fixtures: record nodes inserted straight into an arena, for tests of
// the arena, its index and the codecs, which need a graph but no memory
// around it. (The module itself inserts only through Memory.)

#include <initializer_list>
#include <utility>

#include "graph/arena.hpp"
#include "records.hpp"

namespace zelk_core {

// Builds a record node and inserts it. Returns the new key.
inline NodeKey create_record(GraphArena& arena, Node base, std::initializer_list<PropertyWrite> props) {
    return arena.insert_node(build_record(std::move(base), props));
}

}  // namespace zelk_core
