// Generic node operations: insert a node of any type with its metadata text,
// delete any node by key text, list the nodes of one type, count the graph.

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "call.hpp"
#include "declare.hpp"
#include "exports.hpp"
#include "json/json_writer.hpp"
#include "records.hpp"
#include "shared_state.hpp"

namespace zelk_ffi {

using namespace zelk_core;

namespace {

// --- insert_node_with_edges ---------------------------------------------------

struct InsertNodeArgs {
    std::string_view node_type;
    std::string_view metadata_json;
    std::optional<std::string_view> workspace_id;
    std::optional<EmbeddingArg> embedding;
};

PyObject* insert_node_with_edges(const InsertNodeArgs& args) {
    std::string_view node_type = args.node_type;
    std::string_view metadata = args.metadata_json;
    const auto& workspace = args.workspace_id;
    const auto& embedding = args.embedding;
    std::string result;
    {
        MemoryWrite memory;
        std::uint64_t now = now_millis();
        Node n;
        n.id = now;
        if (workspace) n.workspace_id = std::string(*workspace);
        n.marker = static_cast<std::int64_t>(now);
        if (embedding) {
            n.embedding = std::make_unique<Embedding>();
            std::memcpy(n.embedding->values.data(), embedding->values().data(), kEmbeddingDims * sizeof(float));
        }
        // The generic insert writes as the node itself: actor = its id.
        n.properties.write("semantic_insight", metadata, now);
        n.properties.write("node_type", node_type, now);
        memory->insert(std::move(n));  // the metadata, as its insight, is filed for lexical search
        JsonWriter w;
        w.begin_object()
            .member("node_id", "node_" + std::to_string(now))
            .member("node_type", node_type)
            .member("status", "success")
            .key("workspace_id")
            .opt_string(workspace)
            .end_object();
        result = w.take();
    }
    return to_py_str(result);
}

constexpr auto kInsertNodeWithEdges =
    declare(4, "insert_node_with_edges", insert_node_with_edges, ZELK_ARG(InsertNodeArgs, node_type),
            ZELK_ARG(InsertNodeArgs, metadata_json), ZELK_ARG(InsertNodeArgs, workspace_id).defaults_to_none(),
            ZELK_ARG(InsertNodeArgs, embedding).defaults_to_none());

// --- delete_node ----------------------------------------------------------------

struct NodeKeyArgs {
    std::string_view node_key_str;
};

PyObject* delete_node(const NodeKeyArgs& args) {
    std::string_view key_str = args.node_key_str;
    bool deleted = false;
    {
        auto graph = write_arena();
        if (auto key = graph->find_by_key_text(key_str)) {
            auto lexical = write_index();  // taken after the graph's, as everywhere
            deleted = shared_memory().memory.forget(*key);  // both parts held
        }
    }
    return to_py_str(deleted ? R"({"msg":"Node deleted","status":"success"})"
                             : R"({"msg":"Node not found","status":"error"})");
}

constexpr auto kDeleteNode = declare(33, "delete_node", delete_node, ZELK_ARG(NodeKeyArgs, node_key_str));

// --- fetch_nodes_by_type --------------------------------------------------------

// One value renders as a string, several as an array (oldest write first).
std::string render_values(const std::vector<std::string_view>& values) {
    std::string out;
    if (values.size() == 1) {
        append_json_string(out, values.front());
        return out;
    }
    out += '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) out += ',';
        append_json_string(out, values[i]);
    }
    out += ']';
    return out;
}

constexpr std::string_view kSecretProperty = "token_hash";

struct Listed {
    std::int64_t sort_marker;
    std::string json;
};

Listed list_node(NodeKey key, const Node& n) {
    // Keys compare byte for byte (char_traits<char> compares as unsigned
    // char), which is the order result objects use.
    std::map<std::string_view, std::string> members;
    std::string key_json;
    append_json_string(key_json, key_text(key));
    members["node_key"] = std::move(key_json);
    members["marker"] = std::to_string(n.marker);
    bool marker_replaced = false;
    for (std::string_view k : n.properties.keys()) {
        // A device key's hash is a credential: no answer of this module ever
        // carries it, so the generic listing leaves it out too.
        if (k == kSecretProperty) continue;
        auto values = n.properties.read_all(k);
        if (values.empty()) continue;
        if (k == "marker") marker_replaced = true;
        members[k] = render_values(values);
    }
    JsonWriter w;
    w.begin_object();
    for (const auto& [k, v] : members) w.key(k).raw(v);
    w.end_object();
    // A property named "marker" puts a string or an array in its place, which
    // is not an integer, so such a node sorts as if its marker were 0.
    return Listed{marker_replaced ? 0 : n.marker, w.take()};
}

struct FetchByTypeArgs {
    std::string_view node_type_query;
};

PyObject* fetch_nodes_by_type(const FetchByTypeArgs& args) {
    std::string_view wanted = args.node_type_query;
    std::string result;
    {
        auto arena = read_arena();
        std::vector<Listed> listed;
        arena->for_each_at(arena->index().of_type(wanted), [&](NodeKey key, const Node& n) {
            if (is_kind(n, wanted)) listed.push_back(list_node(key, n));
        });
        std::stable_sort(listed.begin(), listed.end(),
                         [](const Listed& x, const Listed& y) { return x.sort_marker > y.sort_marker; });
        JsonWriter w;
        w.begin_object().key("nodes").begin_array();
        for (const auto& l : listed) w.raw(l.json);
        w.end_array().member("status", "success").end_object();
        result = w.take();
    }
    return to_py_str(result);
}

constexpr auto kFetchNodesByType =
    declare(41, "fetch_nodes_by_type", fetch_nodes_by_type, ZELK_ARG(FetchByTypeArgs, node_type_query));

// --- fetch_graph_metrics --------------------------------------------------------

PyObject* fetch_graph_metrics(PyObject*, PyObject*) {
    return run_guarded([]() -> PyObject* {
        std::string result;
        {
            auto arena = read_arena();
            std::uint64_t logs = 0, items = 0;
            const SecondaryIndex& index = arena->index();
            arena->for_each_at(index.of_type("EpisodicLog"), [&](NodeKey, const Node& n) {
                if (is_kind(n, "EpisodicLog")) ++logs;
            });
            // insert_episodic_log writes no type: an untyped node with a
            // payload is a log, as the log listings take it. Untyped nodes
            // are not in the type index, so this takes one pass.
            const auto type_key = CompactMap::resolve("node_type");
            const auto payload_key = CompactMap::resolve("payload");
            arena->for_each_node([&](NodeKey, const Node& n) {
                if (!n.properties.read(type_key) && n.properties.read(payload_key)) ++logs;
            });
            arena->for_each_at(index.of_type("KnowledgeItem"), [&](NodeKey, const Node& n) {
                if (is_kind(n, "KnowledgeItem")) ++items;
            });
            JsonWriter w;
            w.begin_object()
                .key("episodic_logs").uint64(logs)
                .key("knowledge_items").uint64(items)
                .member("status", "success")
                .key("total_edges").uint64(arena->edge_count())
                .key("total_nodes").uint64(arena->node_count())
                .end_object();
            result = w.take();
        }
        return to_py_str(result);
    });
}

constexpr auto kFetchGraphMetrics = declare_without_arguments(43, "fetch_graph_metrics", fetch_graph_metrics);

const ExportedFunction kNodeFunctions[] = {
    exported<kInsertNodeWithEdges>(),
    exported<kDeleteNode>(),
    exported<kFetchNodesByType>(),
    exported<kFetchGraphMetrics>(),
};

}  // namespace

std::span<const ExportedFunction> node_functions() { return kNodeFunctions; }

}  // namespace zelk_ffi
