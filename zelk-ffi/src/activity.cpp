// Activity: episodic logs (payloads filed for lexical search; the newest of a
// workspace or developer listed oldest first) and proactive insights (queued,
// then handed over and marked delivered in one step).

#include "declare.hpp"
#include "exports.hpp"
#include "operations/activity.hpp"

namespace zelk_ffi {

using namespace zelk_core;

namespace {

// The embedding is the only parameter here that may be left out: with defaults_to_none an omitted
// one binds as None instead of raising the missing-argument TypeError from bind_slots.
constexpr auto kInsertEpisodicLog =
    declare(11, "insert_episodic_log", insert_episodic_log, ZELK_ARG(InsertLogArgs, workspace_id),
            ZELK_ARG(InsertLogArgs, developer_id), ZELK_ARG(InsertLogArgs, payload_json),
            ZELK_ARG(InsertLogArgs, embedding).defaults_to_none())
        .with_doc(R"doc(Logs an event; the payload is indexed for lexical search.

Answer: `{"msg":"Episodic log written natively to GraphArena.","status":"success"}`)doc");
// When a call names no limit, it gets 5, taken from the parameter's declaration.
constexpr auto kFetchEpisodicLogs =
    declare(12, "fetch_episodic_logs", fetch_episodic_logs, ZELK_ARG(FetchLogsArgs, workspace_id),
            ZELK_ARG(FetchLogsArgs, limit).defaults_to(5))
        .with_doc(R"doc(The newest `limit` logs of a workspace, oldest of them first, payloads parsed (unparsable ones skipped). Logs of the same millisecond keep the order they were written in, so `limit=1` gives the last one written.

Answer: `{"logs":[{"payload","timestamp"}],"status":"success"}`)doc");
// Keyed by developer instead of workspace, so it takes no workspace_id; limit has the same default
// of 5.
constexpr auto kFetchEpisodicLogsGlobal =
    declare(18, "fetch_episodic_logs_global", fetch_episodic_logs_global, ZELK_ARG(FetchLogsGlobalArgs, developer_id),
            ZELK_ARG(FetchLogsGlobalArgs, limit).defaults_to(5))
        .with_doc(R"doc(The newest `limit` logs of one developer across workspaces, in the same order as `fetch_episodic_logs`.

Answer: `{"logs":[{"payload","timestamp"}],"status":"success"}`)doc");

// All three parameters are required, so a call missing any of them raises TypeError naming them
// before the body runs.
constexpr auto kInsertProactiveInsight =
    declare(23, "insert_proactive_insight", insert_proactive_insight, ZELK_ARG(InsertInsightArgs, workspace_id),
            ZELK_ARG(InsertInsightArgs, developer_id), ZELK_ARG(InsertInsightArgs, insight_json))
        .with_doc(R"doc(Queues an insight: a JSON object with `"delivered": false` and a `text`.

Answer: `{"msg":"Proactive insight inserted","node_key":…,"status":"success"}`)doc");
// Unlike the log fetches, it takes no limit.
constexpr auto kFetchUndeliveredInsights =
    declare(24, "fetch_undelivered_insights", fetch_undelivered_insights, ZELK_ARG(FetchInsightsArgs, developer_id))
        .with_doc(R"doc(Hands over the developer's undelivered insights and marks them delivered: each is delivered once.

Answer: `{"insights":[text…],"status":"success"}`)doc");

// The table Python sees; a declaration left out of it is never exported.
const ExportedFunction kActivityFunctions[] = {
    exported<kInsertEpisodicLog>(),
    exported<kFetchEpisodicLogs>(),
    exported<kFetchEpisodicLogsGlobal>(),
    exported<kInsertProactiveInsight>(),
    exported<kFetchUndeliveredInsights>(),
};

}  // namespace

// The array has static storage, so the returned span stays valid for as long as the module is
// loaded.
std::span<const ExportedFunction> activity_functions() { return kActivityFunctions; }

}  // namespace zelk_ffi
