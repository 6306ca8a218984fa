/*
 * Stores and lists cached external answers that carry an expiry, and lists knowledge items. The
 * insert files an entry through create_record with its expiry as decimal text. Each reader takes
 * one clock reading, walks the index slots for its kind, keeps the nodes that pass its owner,
 * query, workspace or expiry checks, and writes a JSON answer that ends with "status":"success".
 * Stored result text is parsed, and text that does not parse is dropped rather than reported.
 */
#include "operations/knowledge.hpp"

#include <algorithm>
#include <vector>

#include "expiry.hpp"
#include "json/json_value.hpp"
#include "json/json_writer.hpp"
#include "operations/answer_parts.hpp"
#include "record_kinds.hpp"

namespace zelk_core {

using namespace kinds;

namespace {

// Current unless its expiry has passed (see expiry.hpp).
bool entry_current(const Node& n, std::int64_t now) { return is_current(n.properties.read(kExpiresAtProperty), now); }

// The clock is read once per call, so every entry in one listing is judged against the same
// instant.
std::int64_t now_millis_signed() { return static_cast<std::int64_t>(now_millis()); }

// The members every item listing reports, after "embedding" when there is
// one: "key", "payload" (the note text as a string), "workspace_id".
void write_item_tail(JsonWriter& w, NodeKey key, const Node& n) {
    key_member(w, "key", key);
    // opt_string writes null when the node has no workspace.
    w.member("payload", property_or_empty(n, kInsightTextProperty)).key("workspace_id").opt_string(n.workspace_id);
}

}  // namespace

// --- external knowledge -------------------------------------------------------------

std::string insert_external_knowledge(Memory& memory, const InsertExternalArgs& args) {
    // The expiry is stored as decimal text (5000 becomes "5000"), and entry_current reads it back
    // through is_current.
    const std::string expires = std::to_string(args.expires_at);
    NodeKey k = create_record(memory, kExternalKnowledge, args.workspace_id,
                              {args.developer_id, args.query, args.result_json, expires});
    return status_with_key("External knowledge inserted", k);
}

std::string fetch_external_knowledge(const GraphArena& graph, const FetchExternalArgs& args) {
    const std::int64_t now = now_millis_signed();
    JsonWriter w;
    w.begin_object().key("knowledge").begin_array();
    graph.for_each_at(candidate_slots(graph, kExternalKnowledge, args.developer_id), [&](NodeKey, const Node& n) {
        // An entry is reported only when all three checks hold: it belongs to this developer, its
        // query matches exactly, and its expiry has not passed.
        if (!is_record_of(kExternalKnowledge, n, args.developer_id) || !property_is(n, kQueryProperty, args.query) ||
            !entry_current(n, now))
            return;
        auto text = n.properties.read(kResultJsonProperty);
        if (!text) return;
        // The parsed value goes into the array as JSON, not as a quoted string.
        if (auto v = parse_json(*text)) write_json(w, *v);
    });
    w.end_array().member("status", "success").end_object();
    return w.take();
}

std::string fetch_all_external_knowledge(const GraphArena& graph, const FetchAllExternalArgs& args) {
    // Not the kind's owner rule: "GLOBAL" lists every owner's entries, and
    // the background worker's entries are shared with every developer.
    std::string_view developer = args.developer_id;
    const bool everyone = developer == "GLOBAL";
    const std::int64_t now = now_millis_signed();
    JsonWriter w;
    w.begin_object().key("knowledge").begin_array();
    // The whole type list is walked because the owner rule below differs from the kind's own rule.
    graph.for_each_at(graph.index().of_type(kExternalKnowledge.node_type), [&](NodeKey key, const Node& n) {
        if (!is_kind(n, kExternalKnowledge.node_type)) return;
        auto owner = n.properties.read(kDeveloperProperty);
        if (!owner) return;  // an entry nobody owns is shown to nobody
        // For example, developer "d1" sees its own entries and the background worker's entries,
        // while "GLOBAL" sees every owner's entries.
        if (!everyone && *owner != developer && *owner != "GLOBAL_BACKGROUND_WORKER") return;
        if (!entry_current(n, now)) return;
        auto text = n.properties.read(kResultJsonProperty);
        if (!text) return;
        auto v = parse_json(*text);
        if (!v) return;
        w.begin_object().member("developer_id", *owner);
        key_member(w, "node_key", key);
        w.member("query", property_or_empty(n, kQueryProperty)).key("result");
        write_json(w, *v);
        w.end_object();
    });
    w.end_array().member("status", "success").end_object();
    return w.take();
}

// --- knowledge items ----------------------------------------------------------------

std::string fetch_all_knowledge_items(const GraphArena& graph, const FetchAllItemsArgs&) {
    JsonWriter w;
    w.begin_object().key("items").begin_array();
    graph.for_each_at(candidate_slots(graph, kKnowledgeItem), [&](NodeKey key, const Node& n) {
        if (!is_record_of(kKnowledgeItem, n)) return;
        // The "embedding" array is written for every item and stays empty when the node has no
        // embedding.
        w.begin_object().key("embedding").begin_array();
        if (n.embedding) {
            // Widened to 64 bits; a non-finite value prints as null.
            for (float f : n.embedding->values) w.float64(static_cast<double>(f));
        }
        w.end_array();
        write_item_tail(w, key, n);
        w.end_object();
    });
    w.end_array().member("status", "success").end_object();
    return w.take();
}

std::string fetch_recent_knowledge_items(const GraphArena& graph, const FetchRecentItemsArgs& args) {
    // This is passed to workspace_visible, which decides which items this workspace may see.
    const std::optional<std::string_view> workspace = args.workspace_id;
    struct Found {
        std::int64_t marker;
        NodeKey key;
        const Node* node;
    };
    std::vector<Found> found;
    graph.for_each_at(candidate_slots(graph, kKnowledgeItem), [&](NodeKey key, const Node& n) {
        // Items have no owner; the workspace rule is the shared one.
        if (is_record_of(kKnowledgeItem, n) && workspace_visible(n.workspace_id, workspace))
            found.push_back(Found{n.marker, key, &n});
    });
    // Newest first; equal markers keep slot order.
    std::stable_sort(found.begin(), found.end(), [](const Found& x, const Found& y) { return x.marker > y.marker; });
    // A limit above the count keeps every item, and a limit of 0 leaves an empty list. With 5
    // items found and a limit of 3, the 3 newest are kept.
    if (args.limit < found.size()) found.resize(static_cast<std::size_t>(args.limit));
    JsonWriter w;
    w.begin_object().key("items").begin_array();
    // Only the tail members are written here. Unlike fetch_all_knowledge_items, this listing has
    // no "embedding".
    for (const auto& f : found) {
        w.begin_object();
        write_item_tail(w, f.key, *f.node);
        w.end_object();
    }
    w.end_array().member("status", "success").end_object();
    return w.take();
}

}  // namespace zelk_core
