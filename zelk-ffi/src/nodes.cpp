// Generic node operations: insert a node of any type with its metadata text,
// delete any node by key text, list the nodes of one type, count the graph.

#include "call.hpp"
#include "declare.hpp"
#include "exports.hpp"
#include "operation_call.hpp"
#include "operations/nodes.hpp"

namespace zelk_ffi {

using namespace zelk_core;

namespace {

// The last two arguments are declared with defaults_to_none, so a caller may give only the type
// and the metadata text. The two before them have no default and must always be passed.
constexpr auto kInsertNodeWithEdges =
    declare(4, "insert_node_with_edges", insert_node_with_edges, ZELK_ARG(InsertNodeArgs, node_type),
            ZELK_ARG(InsertNodeArgs, metadata_json), ZELK_ARG(InsertNodeArgs, workspace_id).defaults_to_none(),
            ZELK_ARG(InsertNodeArgs, embedding).defaults_to_none())
        .with_doc(R"doc(Stores a node of any type; the metadata text (not parsed) is kept as its "semantic_insight" and indexed for lexical search. No edges are created.

Answer: `{"node_id":"node_<ms>","node_type":…,"status":"success","workspace_id":…}`)doc");
// NodeKeyArgs is also the argument type of delete_rule and delete_curated_source. Renaming its
// node_key_str field changes the keyword of all three functions.
constexpr auto kDeleteNode = declare(33, "delete_node", delete_node, ZELK_ARG(NodeKeyArgs, node_key_str))
        .with_doc(R"doc(Deletes any node by key text, and its lexical document.

Answer: `{"msg":"Node deleted","status":"success"}` or `{"msg":"Node not found","status":"error"}`)doc");
constexpr auto kFetchNodesByType =
    declare(41, "fetch_nodes_by_type", fetch_nodes_by_type, ZELK_ARG(FetchByTypeArgs, node_type_query))
        .with_doc(R"doc(Every node of that exact type with all its properties (several values as an array, oldest first), newest `marker` first.

Answer: `{"nodes":[{"marker":…,"node_key":…,<property>:…}],"status":"success"}`)doc");

// Adapts fetch_graph_metrics to the (part, arguments) shape that call_operation requires. The
// const GraphArena& parameter makes call_operation take only a GraphRead hold, never a write hold.
// The NoArguments value is a placeholder that is ignored.
std::string graph_metrics(const GraphArena& graph, const NoArguments&) { return zelk_core::fetch_graph_metrics(graph); }

// declare_without_arguments pairs with call_without_arguments. That wrapper refuses a closed
// memory first, then runs graph_metrics through run_guarded with a fresh NoArguments.
constexpr auto kFetchGraphMetrics =
    declare_without_arguments(43, "fetch_graph_metrics", call_without_arguments<graph_metrics>)
        .with_doc(R"doc(Counts of nodes, edges, "KnowledgeItem" nodes and episodic logs (nodes of type "EpisodicLog", and untyped nodes with a "payload", which is how `insert_episodic_log` writes them).

Answer: `{"episodic_logs":n,"knowledge_items":n,"status":"success","total_edges":n,"total_nodes":n}`)doc");

// Only the constants listed here reach node_functions. A constant declared above but left out of
// this list is never exported.
const ExportedFunction kNodeFunctions[] = {
    exported<kInsertNodeWithEdges>(),
    exported<kDeleteNode>(),
    exported<kFetchNodesByType>(),
    exported<kFetchGraphMetrics>(),
};

}  // namespace

// The span views a static array, so it stays valid for the life of the module.
std::span<const ExportedFunction> node_functions() { return kNodeFunctions; }

}  // namespace zelk_ffi
