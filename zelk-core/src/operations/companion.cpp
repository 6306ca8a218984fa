#include "operations/companion.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "errors.hpp"
#include "json/json_writer.hpp"
#include "operations/answer_parts.hpp"
#include "record_kinds.hpp"
#include "records.hpp"
#include "retrieval/score_order.hpp"
#include "retrieval/vector_kernel.hpp"

namespace zelk_core {

namespace {

// A device key's hash is a credential: no answer carries it.
constexpr std::string_view kSecretProperty = kTokenHashProperty;

// A node stamped `now` (its id and marker), in `workspace`, with a copy of
// `embedding`: how logs and notes begin.
Node stamped_node(std::uint64_t now, std::optional<std::string_view> workspace,
                  const std::optional<EmbeddingArg>& embedding) {
    Node n;
    n.id = now;
    n.marker = static_cast<std::int64_t>(now);
    if (workspace) n.workspace_id = std::string(*workspace);
    if (embedding) {
        n.embedding = std::make_unique<Embedding>();
        std::memcpy(n.embedding->values.data(), embedding->values().data(), kEmbeddingDims * sizeof(float));
    }
    return n;
}

std::string key_answer(NodeKey key) { return status_with_key(std::nullopt, key); }

// The searchable kind of a node: a log has no "node_type" and a payload (or
// the type "EpisodicLog"), a note is a "KnowledgeItem", anything else is a
// node.
CompanionKind kind_of(std::optional<std::string_view> type, std::optional<std::string_view> payload) {
    if (!type) return payload ? kKindLog : kKindNode;
    if (*type == kinds::kTypedEpisodicLog.node_type) return kKindLog;
    if (*type == kinds::kKnowledgeItem.node_type) return kKindNote;
    return kKindNode;
}

std::string_view kind_name(CompanionKind kind) {
    switch (kind) {
        case kKindLog: return "log";
        case kKindNote: return "note";
        case kKindNode: break;
    }
    return "node";
}

bool same_workspace(const OptionalName& node_ws, std::optional<std::string_view> ws) {
    return node_ws.has_value() == ws.has_value() && (!ws || *node_ws == *ws);
}

struct Candidate {
    NodeKey key;
    CompanionKind kind;
    std::optional<std::string_view> workspace;
    std::optional<std::string_view> developer;
    std::string_view text;
    std::int64_t time;
};

}  // namespace

// --- writes that answer their key ---------------------------------------------------

std::string insert_companion_log(Memory& memory, const CompanionLogArgs& args) {
    Node n = stamped_node(now_millis(), args.workspace_id, args.embedding);
    // No "node_type", as insert_episodic_log writes a log; the words are the
    // node's insight, which is what the lexical index files.
    const PropertyWrite writes[] = {{kLogPayloadProperty, args.payload_json},
                                    {kDeveloperProperty, args.developer_id},
                                    {kInsightTextProperty, args.words}};
    return key_answer(memory.insert(build_record(std::move(n), writes)));
}

std::string insert_companion_note(Memory& memory, const CompanionNoteArgs& args) {
    const std::uint64_t now = now_millis();
    Node n = stamped_node(now, args.workspace_id, args.embedding);
    // As the generic insert writes a node: as the node itself (actor = its id).
    n.properties.write(kInsightTextProperty, args.text, now);
    n.properties.write(kNodeTypeProperty, kinds::kKnowledgeItem.node_type, now);
    return key_answer(memory.insert(std::move(n)));
}

std::string insert_companion_marker(Memory& memory, const CompanionMarkerArgs& args) {
    return key_answer(create_record(memory, kinds::kDeploymentMarker, std::nullopt, {args.uuid}));
}

// --- one record by its key -------------------------------------------------------------

namespace {

// A record's properties as answers show them: the latest value of each, in
// byte order of the name, without "node_type" and the secret.
void latest_properties(JsonWriter& w, const Node& n) {
    std::map<std::string_view, std::string_view> properties;
    for (std::string_view k : n.properties.keys()) {
        if (k == kSecretProperty || k == kNodeTypeProperty) continue;
        if (auto v = n.properties.read(k)) properties[k] = *v;
    }
    w.key("properties").begin_object();
    for (const auto& [k, v] : properties) w.member(k, v);
    w.end_object();
}

// Where a record belongs: its "workspace_id" property when it carries one (a
// record restored from elsewhere), else the node's own workspace.
std::optional<std::string_view> record_workspace(const Node& n) {
    std::optional<std::string_view> workspace = n.properties.read(kWorkspaceProperty);
    if (!workspace && n.workspace_id) workspace = *n.workspace_id;
    return workspace;
}

// Whose a record is: its developer, or the user an account was provisioned for.
std::optional<std::string_view> record_developer(const Node& n) {
    std::optional<std::string_view> developer = n.properties.read(kDeveloperProperty);
    if (!developer) developer = n.properties.read(kGoogleUidProperty);
    return developer;
}

void embedding_value(JsonWriter& w, const Node& n) {
    if (!n.embedding) {
        w.null();
        return;
    }
    w.begin_array();
    for (float f : n.embedding->values) w.float32(f);
    w.end_array();
}

}  // namespace

std::string get_record(const GraphArena& graph, const NodeKeyArgs& args) {
    JsonWriter w;
    w.begin_object();
    const auto key = graph.find_by_key_text(args.node_key_str);
    if (!key) {
        w.key("record").null().member("status", "success").end_object();
        return w.take();
    }
    const Node& n = *graph.get_node(*key);
    // Members in byte order, as every answer writes them.
    w.key("record").begin_object().key("embedding");
    embedding_value(w, n);
    key_member(w, "key", *key);
    w.key("node_type").opt_string(n.properties.read(kNodeTypeProperty));
    latest_properties(w, n);
    w.key("time").int64(n.marker).key("workspace").opt_string(record_workspace(n)).end_object();
    w.member("status", "success").end_object();
    return w.take();
}

// --- search -------------------------------------------------------------------------------

std::string companion_search(const Memory& memory, const CompanionSearchArgs& args) {
    if (!std::isfinite(args.alpha) || args.alpha < 0.0 || args.alpha > 1.0)
        throw invalid_argument("alpha must be a number from 0 to 1.");
    const GraphArena& graph = memory.graph();
    const BM25Index& lexical_index = memory.lexical();
    const auto prepared = lexical_index.prepare(args.query.value_or(std::string_view()));
    const bool by_words = args.query.has_value();
    const std::array<CompactMap::ResolvedKey, 5> wanted = {
        CompactMap::resolve(kWorkspaceProperty), CompactMap::resolve(kDeveloperProperty),
        CompactMap::resolve(kLogPayloadProperty), CompactMap::resolve(kInsightTextProperty),
        CompactMap::resolve(kNodeTypeProperty)};
    auto developer_matches = [&](std::string_view dev) { return dev == args.developer_id || dev == "global"; };

    std::vector<Candidate> cands;
    std::vector<double> lexical;
    std::vector<const float*> vecs;
    std::vector<std::size_t> with_vec;  // the candidate each of `vecs` belongs to
    graph.for_each_node([&](NodeKey k, const Node& n) {
        if (n.marker < args.since || n.marker >= args.until) return;
        std::array<std::optional<std::string_view>, 5> got;
        n.properties.read_several(wanted, got.data());
        const auto& [ws, dev, payload, insight, type] = got;
        const CompanionKind kind = kind_of(type, payload);
        if (!(args.kinds & kind)) return;
        if (ws) {
            // A restored record's own "workspace_id" decides, and it must
            // name its developer.
            if (!args.workspace_id || *ws != *args.workspace_id) return;
            if (!dev || !developer_matches(*dev)) return;
        } else {
            // Notes of no workspace, or of "GLOBAL", belong to every one.
            const bool here = kind == kKindNote ? workspace_visible(n.workspace_id, args.workspace_id)
                                                : same_workspace(n.workspace_id, args.workspace_id);
            if (!here || (dev && !developer_matches(*dev))) return;
            if (!n.embedding && !lexical_index.has_document(k)) return;
        }
        auto text = payload;
        if (!text || text->empty()) text = insight;
        std::optional<std::string_view> workspace = ws;
        if (!workspace && n.workspace_id) workspace = *n.workspace_id;
        lexical.push_back(by_words ? lexical_index.score(k, prepared) : 0.0);
        if (n.embedding && args.query_embedding) {
            vecs.push_back(n.embedding->values.data());
            with_vec.push_back(cands.size());
        }
        cands.push_back({k, kind, workspace, dev, text.value_or(std::string_view()), n.marker});
    });

    // Words: relative to the best match, so that a candidate without any
    // word of the query scores 0 however the others score.
    const double best = lexical.empty() ? 0.0 : *std::max_element(lexical.begin(), lexical.end());
    for (double& x : lexical) x = best > 0.0 ? x / best : 0.0;
    // Meaning: the cosine itself, so that it does not depend on the others.
    std::vector<double> semantic(cands.size(), 0.0);
    if (args.query_embedding && !vecs.empty()) {
        const float* q = args.query_embedding->values().data();
        const float nq = dot_scalar(q, q, 0.0f);
        std::vector<float> dots(vecs.size()), norms(vecs.size());
        dot_and_norm_many(q, vecs.data(), vecs.size(), dots.data(), norms.data());
        for (std::size_t j = 0; j < vecs.size(); ++j) {
            if (!(norms[j] > 0.0f && nq > 0.0f)) continue;
            const double cosine = static_cast<double>(dots[j] / (std::sqrt(norms[j]) * std::sqrt(nq)));
            if (cosine > 0.0) semantic[with_vec[j]] = std::min(cosine, 1.0);  // NaN fails the test
        }
    }

    std::vector<std::uint32_t> kept;
    std::vector<double> scores;
    for (std::size_t i = 0; i < cands.size(); ++i) {
        const double s = (1.0 - args.alpha) * lexical[i] + args.alpha * semantic[i];
        if (s > 0.0) {
            kept.push_back(static_cast<std::uint32_t>(i));
            scores.push_back(s);
        }
    }
    auto order = order_by_score_desc(scores);
    if (order.size() > args.limit) order.resize(static_cast<std::size_t>(args.limit));

    JsonWriter w;
    w.begin_object().key("hits").begin_array();
    for (std::uint32_t r : order) {
        const std::uint32_t i = kept[r];
        const Candidate& c = cands[i];
        w.begin_object().key("developer").opt_string(c.developer);
        key_member(w, "key", c.key);
        w.member("kind", kind_name(c.kind))
            .key("lexical").float64(lexical[i])
            .key("score").float64(scores[r])
            .key("semantic").float64(semantic[i])
            .member("text", c.text)
            .key("time").int64(c.time)
            .key("workspace").opt_string(c.workspace)
            .end_object();
    }
    w.end_array().member("status", "success").end_object();
    return w.take();
}

// --- the newest logs ----------------------------------------------------------------------

std::string recent_companion_logs(const GraphArena& graph, const CompanionRecentArgs& args) {
    struct Log {
        NodeKey key;
        const Node* node;
        std::string_view text;
        std::optional<std::string_view> developer;
    };
    std::vector<Log> logs;
    graph.for_each_node([&](NodeKey k, const Node& n) {
        const auto payload = n.properties.read(kLogPayloadProperty);
        if (kind_of(n.properties.read(kNodeTypeProperty), payload) != kKindLog) return;
        if (args.by_workspace && !same_workspace(n.workspace_id, args.workspace_id)) return;
        const auto dev = n.properties.read(kDeveloperProperty);
        if (args.developer_id && dev != args.developer_id) return;
        logs.push_back({k, &n, payload.value_or(std::string_view()), dev});
    });
    // Oldest first by marker; within one millisecond in slot order, as the
    // log listings of the 50 functions order them.
    std::stable_sort(logs.begin(), logs.end(),
                     [](const Log& x, const Log& y) { return x.node->marker < y.node->marker; });
    const std::size_t skip = logs.size() > args.limit ? logs.size() - static_cast<std::size_t>(args.limit) : 0;
    JsonWriter w;
    w.begin_object().key("logs").begin_array();
    for (std::size_t i = skip; i < logs.size(); ++i) {
        const Log& l = logs[i];
        w.begin_object().key("developer").opt_string(l.developer);
        key_member(w, "key", l.key);
        w.member("text", l.text)
            .key("time").int64(l.node->marker)
            .key("workspace").opt_string(l.node->workspace_id)
            .end_object();
    }
    w.end_array().member("status", "success").end_object();
    return w.take();
}

// --- every record, for the command line -----------------------------------------------

std::optional<std::string_view> record_kind(const Node& node) {
    if (auto type = node.properties.read(kNodeTypeProperty)) return type;
    if (node.properties.read(kLogPayloadProperty)) return kinds::kTypedEpisodicLog.node_type;
    return std::nullopt;
}

std::string export_records(const GraphArena& graph, const CompanionExportArgs& args) {
    if (args.limit == 0) throw invalid_argument("limit must be at least 1.");
    const auto& slots = graph.nodes.slots();
    JsonWriter w;
    w.begin_object();
    std::vector<NodeKey> chosen;
    std::size_t at = static_cast<std::size_t>(std::max<std::uint64_t>(args.start, 1));
    for (; at < slots.size() && chosen.size() < args.limit; ++at) {
        if (!slots[at].value) continue;
        if (args.kind && record_kind(*slots[at].value) != args.kind) continue;
        NodeKey k;
        k.idx = static_cast<std::uint32_t>(at);
        k.version = slots[at].version;
        chosen.push_back(k);
    }
    w.key("next");
    if (at < slots.size()) w.uint64(at);
    else w.null();
    w.key("records").begin_array();
    for (NodeKey k : chosen) {
        const Node& n = *graph.get_node(k);
        w.begin_object().key("developer").opt_string(record_developer(n));
        if (args.with_embeddings) {
            w.key("embedding");
            embedding_value(w, n);
        }
        key_member(w, "key", k);
        w.key("kind").opt_string(record_kind(n));
        latest_properties(w, n);
        w.key("time").int64(n.marker).key("workspace").opt_string(record_workspace(n)).end_object();
    }
    w.end_array().member("status", "success").end_object();
    return w.take();
}

namespace {

// Counts by name, in byte order, with the records that have none last.
struct Tally {
    std::map<std::string_view, std::uint64_t> named;
    std::uint64_t unnamed = 0;

    void add(std::optional<std::string_view> name) {
        if (name) ++named[*name];
        else ++unnamed;
    }
    void write(JsonWriter& w, std::string_view member) const {
        w.key(member).begin_array();
        for (const auto& [name, count] : named)
            w.begin_object().key("count").uint64(count).member("name", name).end_object();
        if (unnamed) w.begin_object().key("count").uint64(unnamed).key("name").null().end_object();
        w.end_array();
    }
};

}  // namespace

std::string summarize_records(const GraphArena& graph, const CompanionSummaryArgs& args) {
    Tally kinds, workspaces, developers;
    graph.for_each_node([&](NodeKey, const Node& n) {
        kinds.add(record_kind(n));
        if (!args.by_owner) return;
        workspaces.add(record_workspace(n));
        developers.add(record_developer(n));
    });
    JsonWriter w;
    w.begin_object();
    developers.write(w, "developers");
    kinds.write(w, "kinds");
    w.member("status", "success");
    workspaces.write(w, "workspaces");
    w.end_object();
    return w.take();
}

}  // namespace zelk_core
