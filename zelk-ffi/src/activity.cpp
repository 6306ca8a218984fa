// Activity: episodic logs (payloads filed for lexical search; the newest of a
// workspace or developer listed oldest first) and proactive insights (queued, then handed
// over and marked delivered in one step).

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "call.hpp"
#include "declare.hpp"
#include "exports.hpp"
#include "json/json_value.hpp"
#include "json/json_writer.hpp"
#include "records.hpp"
#include "shared_state.hpp"

namespace zelk_ffi {

using namespace zelk_core;

namespace {

// --- episodic logs ----------------------------------------------------------------

struct InsertLogArgs {
    std::string_view workspace_id;
    std::string_view developer_id;
    std::string_view payload_json;
    std::optional<EmbeddingArg> embedding;
};

PyObject* insert_episodic_log(const InsertLogArgs& args) {
    std::string_view workspace = args.workspace_id;
    std::string_view developer = args.developer_id;
    std::string_view payload = args.payload_json;
    const auto& embedding = args.embedding;
    {
        MemoryWrite memory;
        std::uint64_t now = now_millis();
        Node n;
        n.id = now;
        n.marker = static_cast<std::int64_t>(now);
        n.workspace_id = std::string(workspace);
        if (embedding) {
            n.embedding = std::make_unique<Embedding>();
            std::memcpy(n.embedding->values.data(), embedding->values().data(), kEmbeddingDims * sizeof(float));
        }
        // Logs carry no "node_type": the payload property is what makes
        // a node a log for the listings below, and what is filed for
        // lexical search.
        memory->insert(build_record(std::move(n), {{"payload", payload}, {"developer_id", developer}}));
    }
    // The reply never changes: one shared string serves every call.
    static PyObject* written = nullptr;
    if (!written)
        written = PyUnicode_InternFromString(
            R"({"msg":"Episodic log written natively to GraphArena.","status":"success"})");
    return Py_XNewRef(written);
}

constexpr auto kInsertEpisodicLog =
    declare(11, "insert_episodic_log", insert_episodic_log, ZELK_ARG(InsertLogArgs, workspace_id),
            ZELK_ARG(InsertLogArgs, developer_id), ZELK_ARG(InsertLogArgs, payload_json),
            ZELK_ARG(InsertLogArgs, embedding).defaults_to_none());

struct StoredPayload {
    std::int64_t timestamp;
    std::string_view text;  // points into the node, valid while the lock is held
};

// Every stored payload value of each matching node that parses is one
// candidate; the newest `limit` are kept and listed oldest first. "Newer"
// is a later timestamp, and within one millisecond a later visit (a later
// slot, or a later value of one node), so that logs written in the same
// millisecond come back in the order they were written. Texts are ordered
// before they are parsed: dropping the unparsable ones afterwards leaves the
// order of the rest unchanged, and only as many texts as the limit needs are
// parsed.
template <class Match>
std::string list_logs(const GraphArena& arena, std::uint64_t limit, Match&& match) {
    std::vector<StoredPayload> stored;
    arena.for_each_node([&](NodeKey, const Node& n) {
        if (!match(n)) return;
        for (auto text : n.properties.read_all("payload")) stored.push_back(StoredPayload{n.marker, text});
    });
    // Newest first: visited last first, then stably by timestamp.
    std::reverse(stored.begin(), stored.end());
    std::stable_sort(stored.begin(), stored.end(),
                     [](const StoredPayload& x, const StoredPayload& y) { return x.timestamp > y.timestamp; });
    std::vector<std::pair<std::int64_t, JsonValue>> kept;
    for (const auto& p : stored) {
        if (kept.size() >= limit) break;
        if (auto v = parse_json(p.text)) kept.emplace_back(p.timestamp, std::move(*v));
    }
    JsonWriter w;
    w.begin_object().key("logs").begin_array();
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
        w.begin_object().key("payload");
        write_json(w, it->second);
        w.key("timestamp").int64(it->first).end_object();
    }
    w.end_array().member("status", "success").end_object();
    return w.take();
}

struct FetchLogsArgs {
    std::string_view workspace_id;
    std::uint64_t limit;
};

PyObject* fetch_episodic_logs(const FetchLogsArgs& args) {
    std::string_view workspace = args.workspace_id;
    std::string result;
    {
        auto arena = read_arena();
        result = list_logs(*arena, args.limit,
                           [&](const Node& n) { return n.workspace_id && *n.workspace_id == workspace; });
    }
    return to_py_str(result);
}

constexpr auto kFetchEpisodicLogs =
    declare(12, "fetch_episodic_logs", fetch_episodic_logs, ZELK_ARG(FetchLogsArgs, workspace_id),
            ZELK_ARG(FetchLogsArgs, limit).defaults_to(5));

struct FetchLogsGlobalArgs {
    std::string_view developer_id;
    std::uint64_t limit;
};

PyObject* fetch_episodic_logs_global(const FetchLogsGlobalArgs& args) {
    std::string_view developer = args.developer_id;
    std::string result;
    {
        auto arena = read_arena();
        result = list_logs(*arena, args.limit,
                           [&](const Node& n) { return property_is(n, "developer_id", developer); });
    }
    return to_py_str(result);
}

constexpr auto kFetchEpisodicLogsGlobal =
    declare(18, "fetch_episodic_logs_global", fetch_episodic_logs_global, ZELK_ARG(FetchLogsGlobalArgs, developer_id),
            ZELK_ARG(FetchLogsGlobalArgs, limit).defaults_to(5));

// --- proactive insights -----------------------------------------------------------

struct InsertInsightArgs {
    std::optional<std::string_view> workspace_id;
    std::string_view developer_id;
    std::string_view insight_json;
};

PyObject* insert_proactive_insight(const InsertInsightArgs& args) {
    std::string result;
    {
        auto arena = write_arena();
        NodeKey key = create_record(*arena, new_record(args.workspace_id),
                                    {{"node_type", "ProactiveInsight"},
                                     {"developer_id", args.developer_id},
                                     {"insight_json", args.insight_json}});
        JsonWriter w;
        w.begin_object()
            .member("msg", "Proactive insight inserted")
            .member("node_key", key_text(key))
            .member("status", "success")
            .end_object();
        result = w.take();
    }
    return to_py_str(result);
}

constexpr auto kInsertProactiveInsight =
    declare(23, "insert_proactive_insight", insert_proactive_insight, ZELK_ARG(InsertInsightArgs, workspace_id),
            ZELK_ARG(InsertInsightArgs, developer_id), ZELK_ARG(InsertInsightArgs, insight_json));

// Deliverable: an object whose "delivered" member is the boolean false.
bool deliverable(const JsonValue& doc) {
    if (doc.kind != JsonValue::Kind::Object) return false;
    const JsonValue* d = doc.get("delivered");
    return d && d->kind == JsonValue::Kind::Bool && !d->b;
}

struct FetchInsightsArgs {
    std::string_view developer_id;
};

PyObject* fetch_undelivered_insights(const FetchInsightsArgs& args) {
    std::string_view developer = args.developer_id;
    std::string result;
    {
        auto arena = write_arena();
        std::vector<std::pair<NodeKey, JsonValue>> kept;
        JsonWriter w;
        w.begin_object().key("insights").begin_array();
        auto candidates = arena->index().with("ProactiveInsight", IndexedProperty::DeveloperId, developer);
        arena->for_each_at(candidates, [&](NodeKey key, const Node& n) {
            if (!is_kind(n, "ProactiveInsight") || !property_is(n, "developer_id", developer)) return;
            auto text = n.properties.read("insight_json");
            if (!text) return;
            auto doc = parse_json(*text);
            if (!doc || !deliverable(*doc)) return;
            if (const JsonValue* t = doc->get("text")) write_json(w, *t);
            else w.null();
            kept.emplace_back(key, std::move(*doc));
        });
        w.end_array().member("status", "success").end_object();
        // Marking adds the delivered text beside the queued one; the read
        // yields the latest write, so the insight is not handed over again.
        // Every insight handed over is marked, or (when that fails) none
        // is, and the call fails: none is lost undelivered.
        std::vector<std::string> marked;
        std::vector<GraphArena::PropertyWrite> writes;
        marked.reserve(kept.size());
        writes.reserve(kept.size());
        for (auto& [key, doc] : kept) {
            doc.set("delivered", JsonValue::boolean(true));
            marked.push_back(to_json_text(doc));
            writes.push_back(GraphArena::PropertyWrite{key, "insight_json", marked.back()});
        }
        arena->write_properties(writes, kRecordActor);
        result = w.take();
    }
    return to_py_str(result);
}

constexpr auto kFetchUndeliveredInsights =
    declare(24, "fetch_undelivered_insights", fetch_undelivered_insights, ZELK_ARG(FetchInsightsArgs, developer_id));

const ExportedFunction kActivityFunctions[] = {
    exported<kInsertEpisodicLog>(),
    exported<kFetchEpisodicLogs>(),
    exported<kFetchEpisodicLogsGlobal>(),
    exported<kInsertProactiveInsight>(),
    exported<kFetchUndeliveredInsights>(),
};

}  // namespace

std::span<const ExportedFunction> activity_functions() { return kActivityFunctions; }

}  // namespace zelk_ffi
