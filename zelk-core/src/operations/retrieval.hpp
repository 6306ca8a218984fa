#pragma once
// Retrieval: hybrid search, embedding traversal, persona match, the
// machine-readable query gate and the vulnerability-vector listing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "graph/arena.hpp"
#include "json/query_gate.hpp"
#include "memory.hpp"
#include "operations/arguments.hpp"
#include "retrieval/hybrid.hpp"

namespace zelk_core {

struct HybridSearchArgs {
    std::string_view workspace_id;
    std::string_view developer_id;
    std::string_view query;
    QueryEmbeddingArg query_embedding;
    double alpha;
};
// The hits of a hybrid search, best first, at most `limit` of them; they view
// the graph, so their HybridJson must be written while it is still held.
HybridAnswer find_hybrid(const Memory& memory, const HybridSearchArgs& args, std::size_t limit = SIZE_MAX);

struct TraversalArgs {
    EmbeddingArg query_embedding;
    std::uint8_t depth;
    std::optional<std::string_view> workspace_id;
};
std::string semantic_subgraph_traversal(const GraphArena& graph, const TraversalArgs& args);

struct PersonaArgs {
    EmbeddingArg query_embedding;
};
std::string calculate_persona_similarity(const GraphArena& graph, const PersonaArgs& args);

// The query gate, in steps, so that only a query that writes takes the
// graph's write hold: the query is admitted (or refused as an injection),
// then either scheduled (a labour record is written) or echoed.
struct QueryGraphArgs {
    std::string_view json_query;
};
GateQuery admit_query(const QueryGraphArgs& args);
inline bool schedules_labor(const GateQuery& query) { return query.action == "SCHEDULE_LABOR"; }
std::string schedule_labor(Memory& memory, const GateQuery& query);
std::string echo_query(const GateQuery& query);

struct CategoryArgs {
    std::string_view category;
};
std::string query_vulnerability_vectors(const GraphArena& graph, const CategoryArgs& args);

}  // namespace zelk_core
