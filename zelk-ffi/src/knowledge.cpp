// The knowledge base: cached external answers with an expiry, and the
// knowledge items written through the generic node insert.

#include "declare.hpp"
#include "exports.hpp"
#include "operations/knowledge.hpp"

namespace zelk_ffi {

using namespace zelk_core;

namespace {

constexpr auto kInsertExternalKnowledge =
    declare(25, "insert_external_knowledge", insert_external_knowledge, ZELK_ARG(InsertExternalArgs, workspace_id),
            ZELK_ARG(InsertExternalArgs, developer_id), ZELK_ARG(InsertExternalArgs, query),
            ZELK_ARG(InsertExternalArgs, result_json), ZELK_ARG(InsertExternalArgs, expires_at));
constexpr auto kFetchExternalKnowledge =
    declare(26, "fetch_external_knowledge", fetch_external_knowledge, ZELK_ARG(FetchExternalArgs, developer_id),
            ZELK_ARG(FetchExternalArgs, query));
constexpr auto kFetchAllExternalKnowledge =
    declare(27, "fetch_all_external_knowledge", fetch_all_external_knowledge,
            ZELK_ARG(FetchAllExternalArgs, developer_id));

constexpr auto kFetchAllKnowledgeItems =
    declare(34, "fetch_all_knowledge_items", fetch_all_knowledge_items, ZELK_ARG(FetchAllItemsArgs, developer_id));
constexpr auto kFetchRecentKnowledgeItems =
    declare(38, "fetch_recent_knowledge_items", fetch_recent_knowledge_items,
            ZELK_ARG(FetchRecentItemsArgs, workspace_id), ZELK_ARG(FetchRecentItemsArgs, developer_id),
            ZELK_ARG(FetchRecentItemsArgs, limit).defaults_to(5));

const ExportedFunction kKnowledgeFunctions[] = {
    exported<kInsertExternalKnowledge>(),
    exported<kFetchExternalKnowledge>(),
    exported<kFetchAllExternalKnowledge>(),
    exported<kFetchAllKnowledgeItems>(),
    exported<kFetchRecentKnowledgeItems>(),
};

}  // namespace

std::span<const ExportedFunction> knowledge_functions() { return kKnowledgeFunctions; }

}  // namespace zelk_ffi
