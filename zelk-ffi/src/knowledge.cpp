// The knowledge base: cached external answers with an expiry, and the
// knowledge items written through the generic node insert.

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "call.hpp"
#include "declare.hpp"
#include "expiry.hpp"
#include "exports.hpp"
#include "json/json_value.hpp"
#include "json/json_writer.hpp"
#include "records.hpp"
#include "shared_state.hpp"

namespace zelk_ffi {

using namespace zelk_core;

namespace {

// --- external knowledge -------------------------------------------------------------

// Current unless its expiry has passed (see expiry.hpp).
bool entry_current(const Node& n, std::int64_t now) { return zelk_core::is_current(n.properties.read("expires_at"), now); }

std::int64_t now_millis_signed() { return static_cast<std::int64_t>(now_millis()); }

struct InsertExternalArgs {
    std::optional<std::string_view> workspace_id;
    std::string_view developer_id;
    std::string_view query;
    std::string_view result_json;
    std::int64_t expires_at;
};

PyObject* insert_external_knowledge(const InsertExternalArgs& args) {
    std::string expires = std::to_string(args.expires_at);
    std::string result;
    {
        auto arena = write_arena();
        NodeKey key = create_record(*arena, new_record(args.workspace_id),
                                    {{"node_type", "ExternalKnowledge"},
                                     {"developer_id", args.developer_id},
                                     {"query", args.query},
                                     {"result_json", args.result_json},
                                     {"expires_at", expires}});
        JsonWriter w;
        w.begin_object()
            .member("msg", "External knowledge inserted")
            .member("node_key", key_text(key))
            .member("status", "success")
            .end_object();
        result = w.take();
    }
    return to_py_str(result);
}

constexpr auto kInsertExternalKnowledge =
    declare(25, "insert_external_knowledge", insert_external_knowledge, ZELK_ARG(InsertExternalArgs, workspace_id),
            ZELK_ARG(InsertExternalArgs, developer_id), ZELK_ARG(InsertExternalArgs, query),
            ZELK_ARG(InsertExternalArgs, result_json), ZELK_ARG(InsertExternalArgs, expires_at));

struct FetchExternalArgs {
    std::string_view developer_id;
    std::string_view query;
};

PyObject* fetch_external_knowledge(const FetchExternalArgs& args) {
    std::string_view developer = args.developer_id;
    std::string_view query = args.query;
    std::string result;
    {
        auto arena = read_arena();
        std::int64_t now = now_millis_signed();
        JsonWriter w;
        w.begin_object().key("knowledge").begin_array();
        auto candidates = arena->index().with("ExternalKnowledge", IndexedProperty::DeveloperId, developer);
        arena->for_each_at(candidates, [&](NodeKey, const Node& n) {
            if (!is_kind(n, "ExternalKnowledge") || !property_is(n, "developer_id", developer) ||
                !property_is(n, "query", query) || !entry_current(n, now))
                return;
            auto text = n.properties.read("result_json");
            if (!text) return;
            if (auto v = parse_json(*text)) write_json(w, *v);
        });
        w.end_array().member("status", "success").end_object();
        result = w.take();
    }
    return to_py_str(result);
}

constexpr auto kFetchExternalKnowledge =
    declare(26, "fetch_external_knowledge", fetch_external_knowledge, ZELK_ARG(FetchExternalArgs, developer_id),
            ZELK_ARG(FetchExternalArgs, query));

struct FetchAllExternalArgs {
    std::string_view developer_id;
};

PyObject* fetch_all_external_knowledge(const FetchAllExternalArgs& args) {
    std::string_view developer = args.developer_id;
    const bool everyone = developer == "GLOBAL";
    std::string result;
    {
        auto arena = read_arena();
        std::int64_t now = now_millis_signed();
        JsonWriter w;
        w.begin_object().key("knowledge").begin_array();
        arena->for_each_at(arena->index().of_type("ExternalKnowledge"), [&](NodeKey key, const Node& n) {
            if (!is_kind(n, "ExternalKnowledge")) return;
            auto owner = n.properties.read("developer_id");
            if (!owner) return;  // an entry nobody owns is shown to nobody
            if (!everyone && *owner != developer && *owner != "GLOBAL_BACKGROUND_WORKER") return;
            if (!entry_current(n, now)) return;
            auto text = n.properties.read("result_json");
            if (!text) return;
            auto v = parse_json(*text);
            if (!v) return;
            w.begin_object()
                .member("developer_id", *owner)
                .member("node_key", key_text(key))
                .member("query", n.properties.read("query").value_or(std::string_view()))
                .key("result");
            write_json(w, *v);
            w.end_object();
        });
        w.end_array().member("status", "success").end_object();
        result = w.take();
    }
    return to_py_str(result);
}

constexpr auto kFetchAllExternalKnowledge =
    declare(27, "fetch_all_external_knowledge", fetch_all_external_knowledge,
            ZELK_ARG(FetchAllExternalArgs, developer_id));

// --- knowledge items ----------------------------------------------------------------

bool is_knowledge_item(const Node& n) { return is_kind(n, "KnowledgeItem"); }

// The members every listing reports, after "embedding" when there is one:
// "key", "payload" (the note text as a string), "workspace_id".
void write_item_tail(JsonWriter& w, NodeKey key, const Node& n) {
    w.member("key", key_text(key))
        .member("payload", n.properties.read("semantic_insight").value_or(std::string_view()))
        .key("workspace_id")
        .opt_string(n.workspace_id);
}

struct FetchAllItemsArgs {
    std::string_view developer_id;
};

PyObject* fetch_all_knowledge_items(const FetchAllItemsArgs&) {
    std::string result;
    {
        auto arena = read_arena();
        JsonWriter w;
        w.begin_object().key("items").begin_array();
        arena->for_each_at(arena->index().of_type("KnowledgeItem"), [&](NodeKey key, const Node& n) {
            if (!is_knowledge_item(n)) return;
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
        result = w.take();
    }
    return to_py_str(result);
}

constexpr auto kFetchAllKnowledgeItems =
    declare(34, "fetch_all_knowledge_items", fetch_all_knowledge_items, ZELK_ARG(FetchAllItemsArgs, developer_id));

struct FetchRecentItemsArgs {
    std::string_view workspace_id;
    std::string_view developer_id;
    std::uint64_t limit;
};

PyObject* fetch_recent_knowledge_items(const FetchRecentItemsArgs& args) {
    std::optional<std::string_view> workspace = args.workspace_id;
    std::uint64_t limit = args.limit;
    std::string result;
    {
        auto arena = read_arena();
        struct Found {
            std::int64_t marker;
            NodeKey key;
            const Node* node;
        };
        std::vector<Found> found;
        arena->for_each_at(arena->index().of_type("KnowledgeItem"), [&](NodeKey key, const Node& n) {
            if (is_knowledge_item(n) && workspace_visible(n.workspace_id, workspace))
                found.push_back(Found{n.marker, key, &n});
        });
        std::stable_sort(found.begin(), found.end(),
                         [](const Found& x, const Found& y) { return x.marker > y.marker; });
        if (limit < found.size()) found.resize(static_cast<std::size_t>(limit));
        JsonWriter w;
        w.begin_object().key("items").begin_array();
        for (const auto& f : found) {
            w.begin_object();
            write_item_tail(w, f.key, *f.node);
            w.end_object();
        }
        w.end_array().member("status", "success").end_object();
        result = w.take();
    }
    return to_py_str(result);
}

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
