#pragma once
// Test fixtures: record nodes made and inserted straight into an arena, for
// tests of the arena, its index and the codecs, which need a graph but no
// memory around it (the module itself inserts only through Memory); and
// copies of nodes, which the module only ever moves.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "graph/arena.hpp"
#include "records.hpp"

namespace zelk_core {

// A new record node in `workspace` (absent when nothing), its `id` and its
// `marker` the current millisecond time.
inline Node new_record(std::optional<std::string_view> workspace) {
    Node n;
    n.id = now_millis();
    n.marker = static_cast<std::int64_t>(n.id);
    if (workspace) n.workspace_id = std::string(*workspace);
    return n;
}

// Builds a record node and inserts it. Returns the new key.
inline NodeKey create_record(GraphArena& arena, Node base, std::initializer_list<PropertyWrite> props) {
    return arena.insert_node(build_record(std::move(base), props));
}

// Every field of `n`, the embedding in a copy of its own.
inline Node copy_of(const Node& n) {
    Node c;
    c.id = n.id;
    c.workspace_id = n.workspace_id;
    c.spatial = n.spatial;
    c.marker = n.marker;
    if (n.embedding) c.embedding = std::make_unique<Embedding>(*n.embedding);
    c.properties = n.properties;
    return c;
}

}  // namespace zelk_core
