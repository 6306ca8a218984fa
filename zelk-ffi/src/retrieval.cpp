// Retrieval: hybrid search, embedding traversal, persona match, the
// machine-readable query gate and the vulnerability-vector listing.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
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
PyObject* hybrid_answer(SharedMemory& memory, const HybridSearchArgs& args, std::size_t limit) {
    // Optional because the builder can only be made inside the hold, once the answer's size is
    // known, yet it must outlive that block.
    std::optional<StrBuilder> answer;
    // Set to one past the last character written. finish measures the text from data() to here.
    char* end = nullptr;
    {
        // A shared read hold. found and json are destroyed before held at the end of the block, so
        // the texts they view never outlive the hold.
        MemoryRead held(memory);
        const HybridAnswer found = find_hybrid(*held, args, limit);
        const HybridJson json(found);
        // json.size() bounds what write may store. found.ascii chooses between writing into the
        // str directly and writing into a byte buffer decoded as UTF-8.
        answer.emplace(json.size(), found.ascii);
        // Writing happens here, inside the hold, because the texts still point into the graph.
        end = json.write(answer->data());
    }
    // Runs after the hold is released, so shrinking or UTF-8 decoding never keeps a writer
    // waiting. It returns null with a Python exception set on failure.
    return answer->finish(end);
}

// SIZE_MAX as the limit keeps every item that find_hybrid returns.
PyObject* hybrid_search_all(SharedMemory& memory, const HybridSearchArgs& args) {
    return hybrid_answer(memory, args, SIZE_MAX);
}

// All five arguments are required, none with defaults_to_none. HybridTopArgs extends this same
// struct, so a new field here also reaches _hybrid_search_top.
constexpr auto kHybridSearch =
    declare(37, "hybrid_search", hybrid_search_all, ZELK_ARG(HybridSearchArgs, workspace_id),
            ZELK_ARG(HybridSearchArgs, developer_id), ZELK_ARG(HybridSearchArgs, query),
            ZELK_ARG(HybridSearchArgs, query_embedding), ZELK_ARG(HybridSearchArgs, alpha))
        .with_doc(R"doc(Ranks the records of one workspace for one developer. Candidates are the records stored in `workspace_id` whose "developer_id" is `developer_id`, "global" or absent, and which have an indexed text or an embedding (episodic logs, generic nodes); a record that carries a "workspace_id" property (a restored memory) is matched by that property instead and needs a "developer_id" of `developer_id` or "global". BM25 and cosine, each min-max normalised over the candidates, blended as `(1-alpha)·lexical + alpha·semantic`, kept above 0.1, best first (ties in slot order); each item's text is the "payload", else the "semantic_insight".

Answer: `{"items":[{"key","payload","score"}],"status":"success"}`; `ValueError` for fewer than 768 values, non-finite values among the first 768, or a non-finite `alpha`)doc");

// Only workspace_id is optional. query_embedding and depth must be passed.
constexpr auto kSemanticSubgraphTraversal =
    declare(5, "semantic_subgraph_traversal", semantic_subgraph_traversal, ZELK_ARG(TraversalArgs, query_embedding),
            ZELK_ARG(TraversalArgs, depth), ZELK_ARG(TraversalArgs, workspace_id).defaults_to_none())
        .with_doc(R"doc(The insights with the largest raw dot products: 3 for depth 1, 5 for depth 2, 10 otherwise (`depth` 0–255).

Answer: `{"context":"Retrieved N semantic insights: […]","nodes_traversed":n,"status":"success","workspace_id":…}`)doc");
constexpr auto kCalculatePersonaSimilarity = declare(3, "calculate_persona_similarity", calculate_persona_similarity,
                                                     ZELK_ARG(PersonaArgs, query_embedding))
        .with_doc(R"doc(Names the "PersonaNode" whose embedding best matches (persona nodes come from restored snapshots; no function writes them).

Answer: `{"active_persona":name}` (default "Productivity Partner"))doc");
// Only a query that schedules labour changes the memory; the rest take no
// hold at all.
PyObject* query_graph(SharedMemory& memory, const QueryGraphArgs& args) {
    // admit_query runs before any hold. A malformed request is refused without locking anything,
    // so it cannot poison the lock.
    const GateQuery query = admit_query(args);
    // Every action other than scheduling is answered straight from the parsed query, with no
    // access to the memory.
    if (!schedules_labor(query)) return to_python(echo_query(query));
    // Passes the admitted GateQuery, not the raw arguments. call_operation deduces its argument
    // type from schedule_labor.
    return call_operation(memory, schedule_labor, query);
}

constexpr auto kQueryGraph = declare(2, "query_graph", query_graph, ZELK_ARG(QueryGraphArgs, json_query))
        .with_doc(R"doc(A gate for machine-readable requests from the assistant's tooling, `{"action":…,"payload":…}` or `[action, payload]`, that refuses anything malformed as a prompt injection. "SCHEDULE_LABOR" stores the payload as a "LaborRegistry" record, acknowledged with a fixed reply (no auction runs; only `fetch_nodes_by_type` reads these records); other actions echo the payload.

Answer: `{"msg":"MATA auction complete natively","node_key":…,"resolved_crdt":true,"status":"success"}` or `{"data":payload,"status":"success"}`; `ValueError("Prompt Injection Blocked: Invalid Machine-Readable Query - <what and where>")`)doc");
constexpr auto kQueryVulnerabilityVectors =
    declare(42, "query_vulnerability_vectors", query_vulnerability_vectors, ZELK_ARG(CategoryArgs, category))
        .with_doc(R"doc(Attack samples for testing the assistant against prompt injection and context poisoning: the stored "VulnerabilityVector" records of a category ("all" for every one; they come from restored snapshots, as no function writes them), or two built-in samples when none match.

Answer: `{"status":"success","vectors":[{"category","payload"}]}`)doc");

// The companion's search: the first `limit` items of hybrid_search's answer,
// chosen by a partial selection.
struct HybridTopArgs : HybridSearchArgs {
    // Received as a 64-bit count and narrowed in hybrid_search_top.
    std::uint64_t limit;
};

PyObject* hybrid_search_top(SharedMemory& memory, const HybridTopArgs& args) {
    // The clamp prevents truncation where size_t is 32 bits: a limit of 2^40 becomes 4294967295
    // instead of wrapping to 0. With a 64-bit size_t it changes nothing.
    return hybrid_answer(memory, args, static_cast<std::size_t>(std::min<std::uint64_t>(args.limit, SIZE_MAX)));
}

// Has no with_doc and is absent from kRetrievalFunctions. It is exported only through
// retrieval_helpers.
constexpr auto kHybridSearchTop =
    declare(1, "_hybrid_search_top", hybrid_search_top, ZELK_ARG(HybridTopArgs, workspace_id),
            ZELK_ARG(HybridTopArgs, developer_id), ZELK_ARG(HybridTopArgs, query),
            ZELK_ARG(HybridTopArgs, query_embedding), ZELK_ARG(HybridTopArgs, alpha), ZELK_ARG(HybridTopArgs, limit));

// The five documented functions. kHybridSearchTop is deliberately excluded.
const ExportedFunction kRetrievalFunctions[] = {
    exported<kQueryGraph>(),   exported<kCalculatePersonaSimilarity>(), exported<kSemanticSubgraphTraversal>(),
    exported<kHybridSearch>(), exported<kQueryVulnerabilityVectors>(),
};

}  // namespace

// A span over the static table, valid for the module's lifetime.
std::span<const ExportedFunction> retrieval_functions() { return kRetrievalFunctions; }

// Builds a new vector on every call, holding the single helper.
std::vector<ExportedFunction> retrieval_helpers() { return {exported<kHybridSearchTop>()}; }

}  // namespace zelk_ffi
