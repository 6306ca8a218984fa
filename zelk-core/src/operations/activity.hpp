#pragma once
// Activity: episodic logs (payloads filed for lexical search; the newest of a
// workspace or developer listed oldest first) and proactive insights (queued,
// then handed over and marked delivered in one step). Each operation takes
// the part of the memory it works on and its arguments, and returns its
// answer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "graph/arena.hpp"
#include "memory.hpp"
#include "operations/arguments.hpp"

namespace zelk_core {

struct InsertLogArgs {
    std::string_view workspace_id;
    std::string_view developer_id;
    std::string_view payload_json;
    std::optional<EmbeddingArg> embedding;
};
struct FetchLogsArgs {
    std::string_view workspace_id;
    std::uint64_t limit;
};
struct FetchLogsGlobalArgs {
    std::string_view developer_id;
    std::uint64_t limit;
};
FixedAnswer insert_episodic_log(Memory& memory, const InsertLogArgs& args);
std::string fetch_episodic_logs(const GraphArena& graph, const FetchLogsArgs& args);
std::string fetch_episodic_logs_global(const GraphArena& graph, const FetchLogsGlobalArgs& args);

struct InsertInsightArgs {
    std::optional<std::string_view> workspace_id;
    std::string_view developer_id;
    std::string_view insight_json;
};
struct FetchInsightsArgs {
    std::string_view developer_id;
};
std::string insert_proactive_insight(Memory& memory, const InsertInsightArgs& args);
// Hands over the developer's undelivered insights and marks each delivered.
std::string fetch_undelivered_insights(Memory& memory, const FetchInsightsArgs& args);

}  // namespace zelk_core
