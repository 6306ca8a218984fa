#include "operations/activity.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "json/json_value.hpp"
#include "json/json_writer.hpp"
#include "operations/answer_parts.hpp"
#include "record_kinds.hpp"

namespace zelk_core {

using namespace kinds;

namespace {

struct StoredPayload {
    std::int64_t timestamp;
    std::string_view text;  // points into the node, valid while the graph is held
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
std::string list_logs(const GraphArena& graph, std::uint64_t limit, Match&& match) {
    std::vector<StoredPayload> stored;
    graph.for_each_node([&](NodeKey, const Node& n) {
        if (!match(n)) return;
        for (auto text : n.properties.read_all(kLogPayloadProperty)) stored.push_back(StoredPayload{n.marker, text});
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

// Deliverable: an object whose "delivered" member is the boolean false.
bool deliverable(const JsonValue& doc) {
    if (doc.kind != JsonValue::Kind::Object) return false;
    const JsonValue* d = doc.get("delivered");
    return d && d->kind == JsonValue::Kind::Bool && !d->b;
}

}  // namespace

// --- episodic logs ----------------------------------------------------------------

FixedAnswer insert_episodic_log(Memory& memory, const InsertLogArgs& args) {
    const std::uint64_t now = now_millis();
    Node n;
    n.id = now;
    n.marker = static_cast<std::int64_t>(now);
    n.workspace_id = args.workspace_id;
    if (args.embedding) {
        n.embedding = std::make_unique<Embedding>();
        std::memcpy(n.embedding->values.data(), args.embedding->values().data(), kEmbeddingDims * sizeof(float));
    }
    // Logs carry no "node_type": the payload property is what makes a node a
    // log for the listings below, and what is filed for lexical search.
    memory.insert_untyped(
        build_record(std::move(n), {{kLogPayloadProperty, args.payload_json}, {kDeveloperProperty, args.developer_id}}),
        args.payload_json);
    // The reply never changes: one shared string serves every call.
    return {R"({"msg":"Episodic log written natively to GraphArena.","status":"success"})"};
}

std::string fetch_episodic_logs(const GraphArena& graph, const FetchLogsArgs& args) {
    return list_logs(graph, args.limit,
                     [&](const Node& n) { return n.workspace_id && *n.workspace_id == args.workspace_id; });
}

std::string fetch_episodic_logs_global(const GraphArena& graph, const FetchLogsGlobalArgs& args) {
    return list_logs(graph, args.limit,
                     [&](const Node& n) { return property_is(n, kDeveloperProperty, args.developer_id); });
}

// --- proactive insights -----------------------------------------------------------

std::string insert_proactive_insight(Memory& memory, const InsertInsightArgs& args) {
    NodeKey k = create_record(memory, kProactiveInsight, args.workspace_id, {args.developer_id, args.insight_json});
    return status_with_key("Proactive insight inserted", k);
}

std::string fetch_undelivered_insights(Memory& memory, const FetchInsightsArgs& args) {
    const GraphArena& graph = memory.graph();
    std::vector<std::pair<NodeKey, JsonValue>> kept;
    JsonWriter w;
    w.begin_object().key("insights").begin_array();
    graph.for_each_at(candidate_slots(graph, kProactiveInsight, args.developer_id), [&](NodeKey key, const Node& n) {
        if (!is_record_of(kProactiveInsight, n, args.developer_id)) return;
        auto text = n.properties.read(kInsightJsonProperty);
        if (!text) return;
        auto doc = parse_json(*text);
        if (!doc || !deliverable(*doc)) return;
        if (const JsonValue* t = doc->get("text")) write_json(w, *t);
        else w.null();
        kept.emplace_back(key, std::move(*doc));
    });
    w.end_array().member("status", "success").end_object();
    // Marking adds the delivered text beside the queued one; the read yields
    // the latest write, so the insight is not handed over again. Every
    // insight handed over is marked, or (when that fails) none is, and the
    // call fails: none is lost undelivered.
    std::vector<std::string> marked;
    std::vector<GraphArena::PropertyWrite> writes;
    marked.reserve(kept.size());
    writes.reserve(kept.size());
    for (auto& [key, doc] : kept) {
        doc.set("delivered", JsonValue::boolean(true));
        marked.push_back(to_json_text(doc));
        writes.push_back(GraphArena::PropertyWrite{key, kInsightJsonProperty, marked.back()});
    }
    memory.write_properties(writes, kRecordActor);
    return w.take();
}

}  // namespace zelk_core
