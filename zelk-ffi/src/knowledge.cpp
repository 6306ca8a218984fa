// The knowledge base: cached external answers with an expiry, and the
// knowledge items written through the generic node insert.

#include "declare.hpp"
#include "exports.hpp"
#include "operations/knowledge.hpp"

namespace zelk_ffi {

using namespace zelk_core;

namespace {

// All five parameters are required. Place 25 is this function's slot in the module-wide order,
// which check_order in lib requires to cover 1 to 50, each place exactly once.
constexpr auto kInsertExternalKnowledge =
    declare(25, "insert_external_knowledge", insert_external_knowledge, ZELK_ARG(InsertExternalArgs, workspace_id),
            ZELK_ARG(InsertExternalArgs, developer_id), ZELK_ARG(InsertExternalArgs, query),
            ZELK_ARG(InsertExternalArgs, result_json), ZELK_ARG(InsertExternalArgs, expires_at))
        .with_doc(R"doc(Caches an outside result until `expires_at` (milliseconds since the epoch, signed 64-bit).

Answer: `{"msg":"External knowledge inserted","node_key":…,"status":"success"}`)doc");
// The match is on the exact query text, and only current entries (not past their expiry) are
// returned.
constexpr auto kFetchExternalKnowledge =
    declare(26, "fetch_external_knowledge", fetch_external_knowledge, ZELK_ARG(FetchExternalArgs, developer_id),
            ZELK_ARG(FetchExternalArgs, query))
        .with_doc(R"doc(Current results for that exact query, parsed.

Answer: `{"knowledge":[…],"status":"success"}`)doc");
constexpr auto kFetchAllExternalKnowledge =
    declare(27, "fetch_all_external_knowledge", fetch_all_external_knowledge,
            ZELK_ARG(FetchAllExternalArgs, developer_id))
        .with_doc(R"doc(Every current entry the developer may see (own, "GLOBAL_BACKGROUND_WORKER", or all for "GLOBAL").

Answer: `{"knowledge":[{"developer_id","node_key","query","result"}],"status":"success"}`)doc");

// Places 28 to 33 belong to other families. This file only needs its own places to be unused
// elsewhere.
constexpr auto kFetchAllKnowledgeItems =
    declare(34, "fetch_all_knowledge_items", fetch_all_knowledge_items, ZELK_ARG(FetchAllItemsArgs, developer_id))
        .with_doc(R"doc(Every "KnowledgeItem" node with its embedding.

Answer: `{"items":[{"embedding","key","payload","workspace_id"}],"status":"success"}`)doc");
// defaults_to(5) is checked at compile time with std::in_range against limit's type. When the
// argument is left out, fill_member writes 5 into limit, and the docstring shows `limit=5`.
constexpr auto kFetchRecentKnowledgeItems =
    declare(38, "fetch_recent_knowledge_items", fetch_recent_knowledge_items,
            ZELK_ARG(FetchRecentItemsArgs, workspace_id), ZELK_ARG(FetchRecentItemsArgs, developer_id),
            ZELK_ARG(FetchRecentItemsArgs, limit).defaults_to(5))
        .with_doc(R"doc(The newest knowledge items visible in a workspace.

Answer: `{"items":[{"key","payload","workspace_id"}],"status":"success"}`)doc");

// The order of this array does not matter: function_table sorts every family's entries by their
// order field.
const ExportedFunction kKnowledgeFunctions[] = {
    exported<kInsertExternalKnowledge>(),
    exported<kFetchExternalKnowledge>(),
    exported<kFetchAllExternalKnowledge>(),
    exported<kFetchAllKnowledgeItems>(),
    exported<kFetchRecentKnowledgeItems>(),
};

}  // namespace

// The span points into a namespace-scope array that lives for the whole process, so it stays valid
// after the call returns.
std::span<const ExportedFunction> knowledge_functions() { return kKnowledgeFunctions; }

}  // namespace zelk_ffi
