// Developer-memory records: deployment markers, rules, identity, profile,
// goals, curated sources, research metrics and the assistant's log.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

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

// --- shared pieces ----------------------------------------------------------

// Records carry their key as text; the listings below render a key once per
// node they report.
void key_member(JsonWriter& w, std::string_view name, NodeKey k) { w.key(name).string(key_text(k)); }

// A node holding `key` with at least one value renders it; otherwise "".
std::string_view property_or_empty(const Node& n, std::string_view key) {
    auto v = n.properties.read(key);
    return v ? *v : std::string_view{};
}

std::string status_with_key(std::optional<std::string_view> msg, NodeKey k) {
    JsonWriter w;
    w.begin_object();
    if (msg) w.member("msg", *msg);
    key_member(w, "node_key", k);
    w.member("status", "success").end_object();
    return w.take();
}

std::string status_msg(std::string_view msg, bool ok) {
    JsonWriter w;
    w.begin_object().member("msg", msg).member("status", ok ? "success" : "error").end_object();
    return w.take();
}

// --- rules --------------------------------------------------------------------

struct InsertRuleArgs {
    std::optional<std::string_view> workspace_id;
    std::string_view developer_id;
    std::string_view rule_text;
};

struct FetchRulesArgs {
    std::optional<std::string_view> workspace_id;
    std::string_view developer_id;
};

struct NodeKeyArgs {
    std::string_view node_key_str;
};

PyObject* insert_rule(const InsertRuleArgs& args) {
    std::string out;
    {
        auto arena = write_arena();
        NodeKey k = create_record(*arena, new_record(args.workspace_id),
                                  {{"node_type", "Rule"}, {"developer_id", args.developer_id}, {"rule_text", args.rule_text}});
        out = status_with_key("Rule inserted", k);
    }
    return to_py_str(out);
}

constexpr auto kInsertRule =
    declare(30, "insert_rule", insert_rule, ZELK_ARG(InsertRuleArgs, workspace_id),
            ZELK_ARG(InsertRuleArgs, developer_id), ZELK_ARG(InsertRuleArgs, rule_text));

PyObject* fetch_rules(const FetchRulesArgs& args) {
    std::optional<std::string_view> workspace = args.workspace_id;
    std::string_view developer = args.developer_id;
    JsonWriter w;
    w.begin_object().key("rules").begin_array();
    {
        auto arena = read_arena();
        const SecondaryIndex& index = arena->index();
        auto own = index.with("Rule", IndexedProperty::DeveloperId, developer);
        auto system = index.with("Rule", IndexedProperty::DeveloperId, "SYSTEM");
        arena->for_each_at_either(own, system, [&](NodeKey k, const Node& n) {
            if (!is_kind(n, "Rule") || !workspace_visible(n.workspace_id, workspace)) return;
            // "SYSTEM" rules apply to every developer.
            auto dev = n.properties.read("developer_id");
            if (!dev || (*dev != developer && *dev != "SYSTEM")) return;
            auto text = n.properties.read("rule_text");
            if (!text) return;
            w.begin_object();
            key_member(w, "key", k);
            w.member("rule", *text).key("workspace_id").opt_string(n.workspace_id).end_object();
        });
    }
    w.end_array().member("status", "success").end_object();
    return to_py_str(w.str());
}

constexpr auto kFetchRules =
    declare(31, "fetch_rules", fetch_rules, ZELK_ARG(FetchRulesArgs, workspace_id),
            ZELK_ARG(FetchRulesArgs, developer_id));

PyObject* delete_rule(const NodeKeyArgs& args) {
    bool removed;
    {
        auto arena = write_arena();
        removed = delete_by_key_text(*arena, args.node_key_str, {"Rule"});
    }
    return to_py_str(status_msg(removed ? "Rule deleted" : "Rule not found", removed));
}

constexpr auto kDeleteRule = declare(32, "delete_rule", delete_rule, ZELK_ARG(NodeKeyArgs, node_key_str));

// --- core identity ------------------------------------------------------------

struct DeveloperArgs {
    std::string_view developer_id;
};

struct UpsertIdentityArgs {
    std::string_view developer_id;
    std::string_view identity_payload;
};

// The developer's record of `kind`: the first in slot order.
auto developer_record(std::string_view kind, std::string_view developer) {
    return [kind, developer](const Node& n) { return is_kind(n, kind) && property_is(n, "developer_id", developer); };
}

// Candidates for developer_record(kind, developer), from the index.
std::span<const std::uint32_t> developer_slots(const GraphArena& arena, std::string_view kind,
                                               std::string_view developer) {
    return arena.index().with(kind, IndexedProperty::DeveloperId, developer);
}

PyObject* upsert_core_identity(const UpsertIdentityArgs& args) {
    std::string_view developer = args.developer_id;
    std::string_view payload = args.identity_payload;
    {
        auto arena = write_arena();
        auto found = find_first_at(*arena, developer_slots(*arena, "CoreIdentity", developer),
                                   developer_record("CoreIdentity", developer));
        if (found) {
            arena->write_property(*found, "identity_payload", payload, kRecordActor);
            arena->set_marker(*found, static_cast<std::int64_t>(now_millis()));
        } else {
            create_record(*arena, new_record(std::nullopt),
                          {{"node_type", "CoreIdentity"}, {"developer_id", developer}, {"identity_payload", payload}});
        }
    }
    return to_py_str(status_msg("Core identity upserted", true));
}

constexpr auto kUpsertCoreIdentity =
    declare(21, "upsert_core_identity", upsert_core_identity, ZELK_ARG(UpsertIdentityArgs, developer_id),
            ZELK_ARG(UpsertIdentityArgs, identity_payload));

PyObject* fetch_core_identity(const DeveloperArgs& args) {
    std::string_view developer = args.developer_id;
    JsonWriter w;
    {
        auto arena = read_arena();
        auto is_identity = developer_record("CoreIdentity", developer);
        // An identity without a payload value does not end the search.
        auto found = find_first_at(*arena, developer_slots(*arena, "CoreIdentity", developer), [&](const Node& n) {
            return is_identity(n) && n.properties.read("identity_payload").has_value();
        });
        w.begin_object();
        if (found) {
            w.member("identity_payload", *arena->get_node(*found)->properties.read("identity_payload"))
                .member("status", "success");
        } else {
            w.member("identity_payload", "").member("status", "not_found");
        }
        w.end_object();
    }
    return to_py_str(w.str());
}

constexpr auto kFetchCoreIdentity =
    declare(22, "fetch_core_identity", fetch_core_identity, ZELK_ARG(DeveloperArgs, developer_id));

// --- psych profile ------------------------------------------------------------

struct UpdateProfileArgs {
    std::string_view developer_id;
    std::string_view state_json;
};

PyObject* update_psych_profile(const UpdateProfileArgs& args) {
    std::string_view developer = args.developer_id;
    std::string_view state = args.state_json;
    std::optional<NodeKey> found;
    {
        auto arena = read_arena();
        found = find_first_at(*arena, developer_slots(*arena, "UserPsychProfile", developer),
                              developer_record("UserPsychProfile", developer));
    }
    {
        auto arena = write_arena();
        if (found) {
            // Nothing runs between the two holds (the interpreter lock is
            // held throughout); the versioned key would reach only the very
            // node that was found even if something did.
            arena->write_property(*found, "state_json", state, kRecordActor);
        } else {
            create_record(*arena, new_record(std::nullopt, MarkerStamp::Zero),
                          {{"node_type", "UserPsychProfile"}, {"developer_id", developer}, {"state_json", state}});
        }
    }
    return to_py_str(R"({"status":"success"})");
}

constexpr auto kUpdatePsychProfile =
    declare(36, "update_psych_profile", update_psych_profile, ZELK_ARG(UpdateProfileArgs, developer_id),
            ZELK_ARG(UpdateProfileArgs, state_json));

PyObject* fetch_psych_profile(const DeveloperArgs& args) {
    std::string_view developer = args.developer_id;
    JsonWriter w;
    {
        auto arena = read_arena();
        auto is_profile = developer_record("UserPsychProfile", developer);
        auto found = find_first_at(*arena, developer_slots(*arena, "UserPsychProfile", developer), [&](const Node& n) {
            return is_profile(n) && n.properties.read("state_json").has_value();
        });
        w.begin_object();
        if (found) {
            key_member(w, "key", *found);
            w.member("profile", *arena->get_node(*found)->properties.read("state_json"));
        } else {
            // No profile yet: an empty document, as text.
            w.member("profile", "{}");
        }
        w.member("status", "success").end_object();
    }
    return to_py_str(w.str());
}

constexpr auto kFetchPsychProfile =
    declare(35, "fetch_psych_profile", fetch_psych_profile, ZELK_ARG(DeveloperArgs, developer_id));

// --- project goals ------------------------------------------------------------

struct StoreGoalArgs {
    std::string_view developer_id;
    std::optional<std::string_view> workspace_id;
    std::string_view goal_text;
};

struct FetchGoalsArgs {
    std::string_view developer_id;
    std::optional<std::string_view> workspace_id;
};

PyObject* store_project_goal(const StoreGoalArgs& args) {
    std::string out;
    {
        auto arena = write_arena();
        NodeKey k = create_record(*arena, new_record(args.workspace_id),
                                  {{"node_type", "ProjectGoal"}, {"developer_id", args.developer_id}, {"goal_text", args.goal_text}});
        out = status_with_key(std::nullopt, k);
    }
    return to_py_str(out);
}

constexpr auto kStoreProjectGoal =
    declare(44, "store_project_goal", store_project_goal, ZELK_ARG(StoreGoalArgs, developer_id),
            ZELK_ARG(StoreGoalArgs, workspace_id), ZELK_ARG(StoreGoalArgs, goal_text));

PyObject* fetch_project_goals(const FetchGoalsArgs& args) {
    std::string_view developer = args.developer_id;
    std::optional<std::string_view> workspace = args.workspace_id;
    JsonWriter w;
    w.begin_object().key("goals").begin_array();
    {
        auto arena = read_arena();
        arena->for_each_at(developer_slots(*arena, "ProjectGoal", developer), [&](NodeKey k, const Node& n) {
            // Goals are matched to the workspace exactly: no scope words,
            // and a goal without a workspace is listed only for None.
            bool same_workspace = n.workspace_id.has_value() == workspace.has_value() &&
                                  (!workspace || *n.workspace_id == *workspace);
            if (!same_workspace || !is_kind(n, "ProjectGoal") || !property_is(n, "developer_id", developer))
                return;
            w.begin_object().member("goal_text", property_or_empty(n, "goal_text"));
            key_member(w, "node_key", k);
            w.key("timestamp").int64(n.marker).key("workspace_id").opt_string(n.workspace_id).end_object();
        });
    }
    w.end_array().member("status", "success").end_object();
    return to_py_str(w.str());
}

constexpr auto kFetchProjectGoals =
    declare(45, "fetch_project_goals", fetch_project_goals, ZELK_ARG(FetchGoalsArgs, developer_id),
            ZELK_ARG(FetchGoalsArgs, workspace_id));

// --- research metrics -----------------------------------------------------------

struct InsertMetricArgs {
    std::optional<std::string_view> workspace_id;
    std::string_view developer_id;
    std::string_view payload_json;
};

PyObject* insert_research_metric(const InsertMetricArgs& args) {
    std::string out;
    {
        auto arena = write_arena();
        NodeKey k =
            create_record(*arena, new_record(args.workspace_id),
                          {{"node_type", "ResearchMetric"}, {"developer_id", args.developer_id}, {"payload_json", args.payload_json}});
        out = status_with_key("Research metric inserted", k);
    }
    return to_py_str(out);
}

constexpr auto kInsertResearchMetric =
    declare(28, "insert_research_metric", insert_research_metric, ZELK_ARG(InsertMetricArgs, workspace_id),
            ZELK_ARG(InsertMetricArgs, developer_id), ZELK_ARG(InsertMetricArgs, payload_json));

PyObject* fetch_research_metrics(const DeveloperArgs& args) {
    std::string_view developer = args.developer_id;
    JsonWriter w;
    w.begin_object().key("metrics").begin_array();
    {
        auto arena = read_arena();
        arena->for_each_at(developer_slots(*arena, "ResearchMetric", developer), [&](NodeKey, const Node& n) {
            if (!is_kind(n, "ResearchMetric") || !property_is(n, "developer_id", developer)) return;
            auto text = n.properties.read("payload_json");
            if (!text) return;
            // Payloads are stored unchecked; one that does not parse is left out.
            auto value = parse_json(*text);
            if (value) write_json(w, *value);
        });
    }
    w.end_array().member("status", "success").end_object();
    return to_py_str(w.str());
}

constexpr auto kFetchResearchMetrics =
    declare(29, "fetch_research_metrics", fetch_research_metrics, ZELK_ARG(DeveloperArgs, developer_id));

// --- curated sources ------------------------------------------------------------

struct StoreSourceArgs {
    std::string_view source_type;
    std::string_view url_or_domain;
    std::string_view description;
};

struct SourceTypeArgs {
    std::string_view source_type;
};

PyObject* store_curated_source(const StoreSourceArgs& args) {
    std::string out;
    {
        auto arena = write_arena();
        // The list a source belongs to is its node type.
        NodeKey k = create_record(
            *arena, new_record(std::nullopt),
            {{"node_type", args.source_type}, {"url_or_domain", args.url_or_domain}, {"description", args.description}});
        out = status_with_key(std::nullopt, k);
    }
    return to_py_str(out);
}

constexpr auto kStoreCuratedSource =
    declare(46, "store_curated_source", store_curated_source, ZELK_ARG(StoreSourceArgs, source_type),
            ZELK_ARG(StoreSourceArgs, url_or_domain), ZELK_ARG(StoreSourceArgs, description));

PyObject* fetch_curated_sources(const SourceTypeArgs& args) {
    std::string_view type = args.source_type;
    JsonWriter w;
    w.begin_object().key("sources").begin_array();
    {
        auto arena = read_arena();
        arena->for_each_at(arena->index().of_type(type), [&](NodeKey k, const Node& n) {
            if (!is_kind(n, type)) return;
            w.begin_object().member("description", property_or_empty(n, "description"));
            key_member(w, "node_key", k);
            w.key("timestamp").int64(n.marker).member("url_or_domain", property_or_empty(n, "url_or_domain"));
            w.end_object();
        });
    }
    w.end_array().member("status", "success").end_object();
    return to_py_str(w.str());
}

constexpr auto kFetchCuratedSources =
    declare(47, "fetch_curated_sources", fetch_curated_sources, ZELK_ARG(SourceTypeArgs, source_type));

PyObject* delete_curated_source(const NodeKeyArgs& args) {
    bool removed;
    {
        auto arena = write_arena();
        removed = delete_by_key_text(*arena, args.node_key_str, {"TrustedSource", "BlacklistedSource"});
    }
    return to_py_str(status_msg(removed ? "Curated source deleted" : "Curated source not found", removed));
}

constexpr auto kDeleteCuratedSource =
    declare(48, "delete_curated_source", delete_curated_source, ZELK_ARG(NodeKeyArgs, node_key_str));

// --- the assistant's log and recommendations -----------------------------------

struct OrvaneLogArgs {
    std::string_view timestamp;
    std::string_view interaction;
};

struct OrvaneRecommendationArgs {
    std::string_view rec_type;
    std::string_view recommendation;
    std::string_view confidence;
};

PyObject* store_orvane_log(const OrvaneLogArgs& args) {
    std::string out;
    {
        auto arena = write_arena();
        // The caller's timestamp is kept as text; the node's own times
        // come from the clock.
        NodeKey k = create_record(
            *arena, new_record("Orvane"),
            {{"node_type", "OrvaneEpisodicLog"}, {"timestamp", args.timestamp}, {"interaction", args.interaction}});
        out = status_with_key("Orvane log written natively to GraphArena.", k);
    }
    return to_py_str(out);
}

constexpr auto kStoreOrvaneLog =
    declare(39, "store_orvane_log", store_orvane_log, ZELK_ARG(OrvaneLogArgs, timestamp),
            ZELK_ARG(OrvaneLogArgs, interaction));

PyObject* store_orvane_recommendation(const OrvaneRecommendationArgs& args) {
    std::string out;
    {
        auto arena = write_arena();
        NodeKey k = create_record(*arena, new_record("Orvane"),
                                  {{"node_type", "OrvaneRecommendation"},
                                   {"type", args.rec_type},
                                   {"recommendation", args.recommendation},
                                   {"confidence", args.confidence}});
        out = status_with_key("Orvane recommendation written.", k);
    }
    return to_py_str(out);
}

constexpr auto kStoreOrvaneRecommendation =
    declare(40, "store_orvane_recommendation", store_orvane_recommendation,
            ZELK_ARG(OrvaneRecommendationArgs, rec_type), ZELK_ARG(OrvaneRecommendationArgs, recommendation),
            ZELK_ARG(OrvaneRecommendationArgs, confidence));

// --- deployment markers -----------------------------------------------------

struct UuidArgs {
    std::string_view uuid;
};

PyObject* store_deployment_marker(const UuidArgs& args) {
    std::string_view uuid = args.uuid;
    {
        auto arena = write_arena();
        Node n;
        n.id = now_nanos();
        n.workspace_id = "system";
        n.marker = 0;
        create_record(*arena, std::move(n), {{"node_type", "DeploymentMarker"}, {"uuid", uuid}});
    }
    std::string msg = "Deployment marker ";
    msg += uuid;
    msg += " stored";
    JsonWriter w;
    w.begin_object().member("msg", msg).member("status", "success").end_object();
    return to_py_str(w.str());
}

constexpr auto kStoreDeploymentMarker =
    declare(50, "store_deployment_marker", store_deployment_marker, ZELK_ARG(UuidArgs, uuid));

PyObject* check_deployment_marker(const UuidArgs& args) {
    std::string_view uuid = args.uuid;
    bool found;
    {
        auto arena = read_arena();
        auto candidates = arena->index().with("DeploymentMarker", IndexedProperty::Uuid, uuid);
        found = find_first_at(*arena, candidates, [&](const Node& n) {
                    return is_kind(n, "DeploymentMarker") && property_is(n, "uuid", uuid);
                }).has_value();
    }
    return py_bool(found);
}

constexpr auto kCheckDeploymentMarker =
    declare(49, "check_deployment_marker", check_deployment_marker, ZELK_ARG(UuidArgs, uuid));

const ExportedFunction kRecordFunctions[] = {
    exported<kUpsertCoreIdentity>(),
    exported<kFetchCoreIdentity>(),
    exported<kInsertResearchMetric>(),
    exported<kFetchResearchMetrics>(),
    exported<kInsertRule>(),
    exported<kFetchRules>(),
    exported<kDeleteRule>(),
    exported<kFetchPsychProfile>(),
    exported<kUpdatePsychProfile>(),
    exported<kStoreOrvaneLog>(),
    exported<kStoreOrvaneRecommendation>(),
    exported<kStoreProjectGoal>(),
    exported<kFetchProjectGoals>(),
    exported<kStoreCuratedSource>(),
    exported<kFetchCuratedSources>(),
    exported<kDeleteCuratedSource>(),
    exported<kCheckDeploymentMarker>(),
    exported<kStoreDeploymentMarker>(),
};

}  // namespace

std::span<const ExportedFunction> record_functions() { return kRecordFunctions; }

}  // namespace zelk_ffi
