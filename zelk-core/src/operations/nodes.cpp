#include "operations/nodes.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "json/json_writer.hpp"
#include "record_kinds.hpp"
#include "records.hpp"

namespace zelk_core {

namespace {

// A device key's hash is a credential: no answer of this module ever carries
// it, so the generic listing leaves it out too.
constexpr std::string_view kSecretProperty = kTokenHashProperty;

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

}  // namespace

std::string insert_node_with_edges(Memory& memory, const InsertNodeArgs& args) {
    const std::uint64_t now = now_millis();
    Node n;
    n.id = now;
    if (args.workspace_id) n.workspace_id = std::string(*args.workspace_id);
    n.marker = static_cast<std::int64_t>(now);
    if (args.embedding) {
        n.embedding = std::make_unique<Embedding>();
        std::memcpy(n.embedding->values.data(), args.embedding->values().data(), kEmbeddingDims * sizeof(float));
    }
    // The generic insert writes as the node itself: actor = its id.
    n.properties.write(kInsightTextProperty, args.metadata_json, now);
    n.properties.write(kNodeTypeProperty, args.node_type, now);
    memory.insert(std::move(n));  // the metadata, as its insight, is filed for lexical search
    JsonWriter w;
    w.begin_object()
        .member("node_id", "node_" + std::to_string(now))
        .member("node_type", args.node_type)
        .member("status", "success")
        .key("workspace_id")
        .opt_string(args.workspace_id)
        .end_object();
    return w.take();
}

FixedAnswer delete_node(Memory& memory, const NodeKeyArgs& args) {
    // The key text is parsed once; the key it names is then forgotten by both parts.
    auto key = memory.graph().find_by_key_text(args.node_key_str);
    const bool deleted = key && memory.forget(*key);
    return {deleted ? R"({"msg":"Node deleted","status":"success"})" : R"({"msg":"Node not found","status":"error"})"};
}

std::string fetch_nodes_by_type(const GraphArena& graph, const FetchByTypeArgs& args) {
    std::string_view wanted = args.node_type_query;
    std::vector<Listed> listed;
    graph.for_each_at(graph.index().of_type(wanted), [&](NodeKey key, const Node& n) {
        if (is_kind(n, wanted)) listed.push_back(list_node(key, n));
    });
    std::stable_sort(listed.begin(), listed.end(),
                     [](const Listed& x, const Listed& y) { return x.sort_marker > y.sort_marker; });
    JsonWriter w;
    w.begin_object().key("nodes").begin_array();
    for (const auto& l : listed) w.raw(l.json);
    w.end_array().member("status", "success").end_object();
    return w.take();
}

std::string fetch_graph_metrics(const GraphArena& graph) {
    std::uint64_t logs = 0, items = 0;
    const SecondaryIndex& index = graph.index();
    graph.for_each_at(index.of_type(kinds::kTypedEpisodicLog.node_type), [&](NodeKey, const Node& n) {
        if (is_kind(n, kinds::kTypedEpisodicLog.node_type)) ++logs;
    });
    // insert_episodic_log writes no type: an untyped node with a payload is a
    // log, as the log listings take it. Untyped nodes are not in the type
    // index, so this takes one pass.
    const auto type_key = CompactMap::resolve(kNodeTypeProperty);
    const auto payload_key = CompactMap::resolve(kLogPayloadProperty);
    graph.for_each_node([&](NodeKey, const Node& n) {
        if (!n.properties.read(type_key) && n.properties.read(payload_key)) ++logs;
    });
    graph.for_each_at(index.of_type(kinds::kKnowledgeItem.node_type), [&](NodeKey, const Node& n) {
        if (is_kind(n, kinds::kKnowledgeItem.node_type)) ++items;
    });
    JsonWriter w;
    w.begin_object()
        .key("episodic_logs").uint64(logs)
        .key("knowledge_items").uint64(items)
        .member("status", "success")
        .key("total_edges").uint64(graph.edge_count())
        .key("total_nodes").uint64(graph.node_count())
        .end_object();
    return w.take();
}

}  // namespace zelk_core
