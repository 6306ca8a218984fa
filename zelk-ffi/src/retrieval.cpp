// Retrieval: hybrid search, embedding traversal, persona match, the
// machine-readable query gate and the vulnerability-vector listing.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "declare.hpp"
#include "exports.hpp"
#include "operations/retrieval.hpp"
#include "shared_state.hpp"

namespace zelk_ffi {

using namespace zelk_core;

namespace {

// Hybrid answers can run to megabytes: written straight into the str that is
// returned, while the graph its texts view is still held.
PyObject* hybrid_answer(const HybridSearchArgs& args, std::size_t limit) {
    std::optional<StrBuilder> answer;
    char* end = nullptr;
    {
        auto graph = read_arena();
        auto lexical = read_index();  // taken after the graph's, as everywhere
        const HybridAnswer found = find_hybrid(shared_memory().memory, args, limit);
        answer.emplace(found.max_json_bytes, found.ascii);
        end = write_hybrid_json(answer->data(), found);
    }
    return answer->finish(end);
}

PyObject* hybrid_search_all(const HybridSearchArgs& args) { return hybrid_answer(args, SIZE_MAX); }

constexpr auto kHybridSearch =
    declare(37, "hybrid_search", hybrid_search_all, ZELK_ARG(HybridSearchArgs, workspace_id),
            ZELK_ARG(HybridSearchArgs, developer_id), ZELK_ARG(HybridSearchArgs, query),
            ZELK_ARG(HybridSearchArgs, query_embedding), ZELK_ARG(HybridSearchArgs, alpha));

constexpr auto kSemanticSubgraphTraversal =
    declare(5, "semantic_subgraph_traversal", semantic_subgraph_traversal, ZELK_ARG(TraversalArgs, query_embedding),
            ZELK_ARG(TraversalArgs, depth), ZELK_ARG(TraversalArgs, workspace_id).defaults_to_none());
constexpr auto kCalculatePersonaSimilarity = declare(3, "calculate_persona_similarity", calculate_persona_similarity,
                                                     ZELK_ARG(PersonaArgs, query_embedding));
constexpr auto kQueryGraph = declare(2, "query_graph", query_graph, ZELK_ARG(QueryGraphArgs, json_query));
constexpr auto kQueryVulnerabilityVectors =
    declare(42, "query_vulnerability_vectors", query_vulnerability_vectors, ZELK_ARG(CategoryArgs, category));

// The companion's search: the first `limit` items of hybrid_search's answer,
// chosen by a partial selection.
struct HybridTopArgs : HybridSearchArgs {
    std::uint64_t limit;
};

PyObject* hybrid_search_top(const HybridTopArgs& args) {
    return hybrid_answer(args, static_cast<std::size_t>(std::min<std::uint64_t>(args.limit, SIZE_MAX)));
}

constexpr auto kHybridSearchTop =
    declare(1, "_hybrid_search_top", hybrid_search_top, ZELK_ARG(HybridTopArgs, workspace_id),
            ZELK_ARG(HybridTopArgs, developer_id), ZELK_ARG(HybridTopArgs, query),
            ZELK_ARG(HybridTopArgs, query_embedding), ZELK_ARG(HybridTopArgs, alpha), ZELK_ARG(HybridTopArgs, limit));

const ExportedFunction kRetrievalFunctions[] = {
    exported<kQueryGraph>(),   exported<kCalculatePersonaSimilarity>(), exported<kSemanticSubgraphTraversal>(),
    exported<kHybridSearch>(), exported<kQueryVulnerabilityVectors>(),
};

}  // namespace

std::span<const ExportedFunction> retrieval_functions() { return kRetrievalFunctions; }

std::vector<ExportedFunction> retrieval_helpers() { return {exported<kHybridSearchTop>()}; }

}  // namespace zelk_ffi
