#pragma once
// Retrieval by raw dot product with a query embedding: the insights of the
// nodes that score highest (embedding traversal), and the persona whose
// embedding scores highest.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "graph/arena.hpp"

namespace zelk_core {

// How many insights a traversal of `depth` returns: 3, 5, else 10.
inline std::size_t traversal_limit(std::uint64_t depth) { return depth == 1 ? 3 : depth == 2 ? 5 : 10; }

struct TraversalItem {
    std::string_view insight;  // the node's "semantic_insight"; views the graph
    float score;               // its dot product with the query
};

struct Traversal {
    std::uint64_t nodes_visited = 0;  // every live node
    std::vector<TraversalItem> items;  // best first, equal scores in slot order
};

// The `limit` nodes with embeddings visible in `workspace` (the workspace
// rule of rules and knowledge items) and an insight, by dot product with
// `query` (a NaN ranks after every number).
Traversal traverse_by_embedding(const GraphArena& graph, std::span<const float, kEmbeddingDims> query,
                                std::size_t limit, std::optional<std::string_view> workspace);

inline constexpr std::string_view kDefaultPersona = "Productivity Partner";

// The "persona_name" of the "PersonaNode" whose embedding has the largest
// dot product with `query` (the first of equals; a better one without a name
// keeps the name found so far), else kDefaultPersona.
std::string_view best_persona(const GraphArena& graph, std::span<const float, kEmbeddingDims> query);

}  // namespace zelk_core
