#pragma once
// Generic node operations: insert a node of any type with its metadata text,
// delete any node by key text, list the nodes of one type, count the graph.

#include <optional>
#include <string>
#include <string_view>

#include "graph/arena.hpp"
#include "memory.hpp"
#include "operations/arguments.hpp"
#include "operations/records.hpp"  // NodeKeyArgs

namespace zelk_core {

struct InsertNodeArgs {
    std::string_view node_type;
    std::string_view metadata_json;
    std::optional<std::string_view> workspace_id;
    std::optional<EmbeddingArg> embedding;
};
// The metadata is the node's insight, and so filed for lexical search.
std::string insert_node_with_edges(Memory& memory, const InsertNodeArgs& args);

// Removes the node and its document from the lexical index.
FixedAnswer delete_node(Memory& memory, const NodeKeyArgs& args);

struct FetchByTypeArgs {
    std::string_view node_type_query;
};
std::string fetch_nodes_by_type(const GraphArena& graph, const FetchByTypeArgs& args);

std::string fetch_graph_metrics(const GraphArena& graph);

}  // namespace zelk_core
