#pragma once
// The knowledge base: cached external answers with an expiry, and the
// knowledge items written through the generic node insert. Each operation
// takes the graph (const when it only reads) and its arguments, and returns
// its answer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "graph/arena.hpp"
#include "memory.hpp"
#include "operations/arguments.hpp"

namespace zelk_core {

struct InsertExternalArgs {
    std::optional<std::string_view> workspace_id;
    std::string_view developer_id;
    std::string_view query;
    std::string_view result_json;
    std::int64_t expires_at;
};
struct FetchExternalArgs {
    std::string_view developer_id;
    std::string_view query;
};
struct FetchAllExternalArgs {
    std::string_view developer_id;
};
std::string insert_external_knowledge(Memory& memory, const InsertExternalArgs& args);
std::string fetch_external_knowledge(const GraphArena& graph, const FetchExternalArgs& args);
std::string fetch_all_external_knowledge(const GraphArena& graph, const FetchAllExternalArgs& args);

struct FetchAllItemsArgs {
    std::string_view developer_id;  // accepted, not used: every item is listed
};
struct FetchRecentItemsArgs {
    std::string_view workspace_id;
    std::string_view developer_id;  // accepted, not used
    std::uint64_t limit;
};
std::string fetch_all_knowledge_items(const GraphArena& graph, const FetchAllItemsArgs& args);
std::string fetch_recent_knowledge_items(const GraphArena& graph, const FetchRecentItemsArgs& args);

}  // namespace zelk_core
