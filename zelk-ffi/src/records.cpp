// Developer-memory records: deployment markers, rules, identity, profile,
// goals, curated sources, research metrics and the assistant's log.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "call.hpp"
#include "exports.hpp"
#include "json_value.hpp"
#include "json_writer.hpp"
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

const Param kInsertRuleParams[] = {
    {"workspace_id", ParamType::OptStr}, {"developer_id", ParamType::Str}, {"rule_text", ParamType::Str}};
const Param kFetchRulesParams[] = {{"workspace_id", ParamType::OptStr}, {"developer_id", ParamType::Str}};
const Param kNodeKeyParams[] = {{"node_key_str", ParamType::Str}};

PyObject* insert_rule(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    return call_with("insert_rule", kInsertRuleParams, args, nargs, kw, [](ArgValue* a) {
        std::string out;
        {
            auto arena = write_arena();
            NodeKey k = create_record(*arena, new_record(a[0].str),
                                      {{"node_type", "Rule"}, {"developer_id", *a[1].str}, {"rule_text", *a[2].str}});
            out = status_with_key("Rule inserted", k);
        }
        return to_py_str(out);
    });
}

PyObject* fetch_rules(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    return call_with("fetch_rules", kFetchRulesParams, args, nargs, kw, [](ArgValue* a) {
        std::optional<std::string_view> workspace = a[0].str;
        std::string_view developer = *a[1].str;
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
    });
}

PyObject* delete_rule(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    return call_with("delete_rule", kNodeKeyParams, args, nargs, kw, [](ArgValue* a) {
        bool removed;
        {
            auto arena = write_arena();
            removed = delete_by_key_text(*arena, *a[0].str, {"Rule"});
        }
        return to_py_str(status_msg(removed ? "Rule deleted" : "Rule not found", removed));
    });
}

// --- core identity ------------------------------------------------------------

const Param kDeveloperParams[] = {{"developer_id", ParamType::Str}};
const Param kUpsertIdentityParams[] = {{"developer_id", ParamType::Str}, {"identity_payload", ParamType::Str}};

// The developer's record of `kind`: the first in slot order.
auto developer_record(std::string_view kind, std::string_view developer) {
    return [kind, developer](const Node& n) { return is_kind(n, kind) && property_is(n, "developer_id", developer); };
}

// Candidates for developer_record(kind, developer), from the index.
std::span<const std::uint32_t> developer_slots(const GraphArena& arena, std::string_view kind,
                                               std::string_view developer) {
    return arena.index().with(kind, IndexedProperty::DeveloperId, developer);
}

PyObject* upsert_core_identity(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    return call_with("upsert_core_identity", kUpsertIdentityParams, args, nargs, kw, [](ArgValue* a) {
        std::string_view developer = *a[0].str;
        std::string_view payload = *a[1].str;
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
    });
}

PyObject* fetch_core_identity(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    return call_with("fetch_core_identity", kDeveloperParams, args, nargs, kw, [](ArgValue* a) {
        std::string_view developer = *a[0].str;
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
    });
}

// --- psych profile ------------------------------------------------------------

const Param kUpdateProfileParams[] = {{"developer_id", ParamType::Str}, {"state_json", ParamType::Str}};

PyObject* update_psych_profile(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    return call_with("update_psych_profile", kUpdateProfileParams, args, nargs, kw, [](ArgValue* a) {
        std::string_view developer = *a[0].str;
        std::string_view state = *a[1].str;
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
    });
}

PyObject* fetch_psych_profile(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    return call_with("fetch_psych_profile", kDeveloperParams, args, nargs, kw, [](ArgValue* a) {
        std::string_view developer = *a[0].str;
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
    });
}

// --- project goals ------------------------------------------------------------

const Param kStoreGoalParams[] = {
    {"developer_id", ParamType::Str}, {"workspace_id", ParamType::OptStr}, {"goal_text", ParamType::Str}};
const Param kFetchGoalsParams[] = {{"developer_id", ParamType::Str}, {"workspace_id", ParamType::OptStr}};

PyObject* store_project_goal(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    return call_with("store_project_goal", kStoreGoalParams, args, nargs, kw, [](ArgValue* a) {
        std::string out;
        {
            auto arena = write_arena();
            NodeKey k = create_record(*arena, new_record(a[1].str),
                                      {{"node_type", "ProjectGoal"}, {"developer_id", *a[0].str}, {"goal_text", *a[2].str}});
            out = status_with_key(std::nullopt, k);
        }
        return to_py_str(out);
    });
}

PyObject* fetch_project_goals(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    return call_with("fetch_project_goals", kFetchGoalsParams, args, nargs, kw, [](ArgValue* a) {
        std::string_view developer = *a[0].str;
        std::optional<std::string_view> workspace = a[1].str;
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
    });
}

// --- research metrics -----------------------------------------------------------

const Param kInsertMetricParams[] = {
    {"workspace_id", ParamType::OptStr}, {"developer_id", ParamType::Str}, {"payload_json", ParamType::Str}};

PyObject* insert_research_metric(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    return call_with("insert_research_metric", kInsertMetricParams, args, nargs, kw, [](ArgValue* a) {
        std::string out;
        {
            auto arena = write_arena();
            NodeKey k =
                create_record(*arena, new_record(a[0].str),
                              {{"node_type", "ResearchMetric"}, {"developer_id", *a[1].str}, {"payload_json", *a[2].str}});
            out = status_with_key("Research metric inserted", k);
        }
        return to_py_str(out);
    });
}

PyObject* fetch_research_metrics(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    return call_with("fetch_research_metrics", kDeveloperParams, args, nargs, kw, [](ArgValue* a) {
        std::string_view developer = *a[0].str;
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
    });
}

// --- curated sources ------------------------------------------------------------

const Param kStoreSourceParams[] = {
    {"source_type", ParamType::Str}, {"url_or_domain", ParamType::Str}, {"description", ParamType::Str}};
const Param kFetchSourcesParams[] = {{"source_type", ParamType::Str}};

PyObject* store_curated_source(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    return call_with("store_curated_source", kStoreSourceParams, args, nargs, kw, [](ArgValue* a) {
        std::string out;
        {
            auto arena = write_arena();
            // The list a source belongs to is its node type.
            NodeKey k = create_record(
                *arena, new_record(std::nullopt),
                {{"node_type", *a[0].str}, {"url_or_domain", *a[1].str}, {"description", *a[2].str}});
            out = status_with_key(std::nullopt, k);
        }
        return to_py_str(out);
    });
}

PyObject* fetch_curated_sources(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    return call_with("fetch_curated_sources", kFetchSourcesParams, args, nargs, kw, [](ArgValue* a) {
        std::string_view type = *a[0].str;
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
    });
}

PyObject* delete_curated_source(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    return call_with("delete_curated_source", kNodeKeyParams, args, nargs, kw, [](ArgValue* a) {
        bool removed;
        {
            auto arena = write_arena();
            removed = delete_by_key_text(*arena, *a[0].str, {"TrustedSource", "BlacklistedSource"});
        }
        return to_py_str(status_msg(removed ? "Curated source deleted" : "Curated source not found", removed));
    });
}

// --- the assistant's log and recommendations -----------------------------------

const Param kOrvaneLogParams[] = {{"timestamp", ParamType::Str}, {"interaction", ParamType::Str}};
const Param kOrvaneRecParams[] = {
    {"rec_type", ParamType::Str}, {"recommendation", ParamType::Str}, {"confidence", ParamType::Str}};

PyObject* store_orvane_log(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    return call_with("store_orvane_log", kOrvaneLogParams, args, nargs, kw, [](ArgValue* a) {
        std::string out;
        {
            auto arena = write_arena();
            // The caller's timestamp is kept as text; the node's own times
            // come from the clock.
            NodeKey k = create_record(
                *arena, new_record("Orvane"),
                {{"node_type", "OrvaneEpisodicLog"}, {"timestamp", *a[0].str}, {"interaction", *a[1].str}});
            out = status_with_key("Orvane log written natively to GraphArena.", k);
        }
        return to_py_str(out);
    });
}

PyObject* store_orvane_recommendation(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    return call_with("store_orvane_recommendation", kOrvaneRecParams, args, nargs, kw, [](ArgValue* a) {
        std::string out;
        {
            auto arena = write_arena();
            NodeKey k = create_record(*arena, new_record("Orvane"),
                                      {{"node_type", "OrvaneRecommendation"},
                                       {"type", *a[0].str},
                                       {"recommendation", *a[1].str},
                                       {"confidence", *a[2].str}});
            out = status_with_key("Orvane recommendation written.", k);
        }
        return to_py_str(out);
    });
}

// --- deployment markers -----------------------------------------------------

const Param kUuidParams[] = {{"uuid", ParamType::Str}};

PyObject* store_deployment_marker(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    return call_with("store_deployment_marker", kUuidParams, args, nargs, kw, [](ArgValue* a) {
        std::string_view uuid = *a[0].str;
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
    });
}

PyObject* check_deployment_marker(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    return call_with("check_deployment_marker", kUuidParams, args, nargs, kw, [](ArgValue* a) {
        std::string_view uuid = *a[0].str;
        bool found;
        {
            auto arena = read_arena();
            auto candidates = arena->index().with("DeploymentMarker", IndexedProperty::Uuid, uuid);
            found = find_first_at(*arena, candidates, [&](const Node& n) {
                        return is_kind(n, "DeploymentMarker") && property_is(n, "uuid", uuid);
                    }).has_value();
        }
        return py_bool(found);
    });
}

const ExportedFunction kRecordFunctions[] = {
    {21, "upsert_core_identity", "upsert_core_identity(developer_id, identity_payload)\n--\n\n", ZELK_FASTCALL(upsert_core_identity)},
    {22, "fetch_core_identity", "fetch_core_identity(developer_id)\n--\n\n", ZELK_FASTCALL(fetch_core_identity)},
    {28, "insert_research_metric", "insert_research_metric(workspace_id, developer_id, payload_json)\n--\n\n", ZELK_FASTCALL(insert_research_metric)},
    {29, "fetch_research_metrics", "fetch_research_metrics(developer_id)\n--\n\n", ZELK_FASTCALL(fetch_research_metrics)},
    {30, "insert_rule", "insert_rule(workspace_id, developer_id, rule_text)\n--\n\n", ZELK_FASTCALL(insert_rule)},
    {31, "fetch_rules", "fetch_rules(workspace_id, developer_id)\n--\n\n", ZELK_FASTCALL(fetch_rules)},
    {32, "delete_rule", "delete_rule(node_key_str)\n--\n\n", ZELK_FASTCALL(delete_rule)},
    {35, "fetch_psych_profile", "fetch_psych_profile(developer_id)\n--\n\n", ZELK_FASTCALL(fetch_psych_profile)},
    {36, "update_psych_profile", "update_psych_profile(developer_id, state_json)\n--\n\n", ZELK_FASTCALL(update_psych_profile)},
    {39, "store_orvane_log", "store_orvane_log(timestamp, interaction)\n--\n\n", ZELK_FASTCALL(store_orvane_log)},
    {40, "store_orvane_recommendation", "store_orvane_recommendation(rec_type, recommendation, confidence)\n--\n\n", ZELK_FASTCALL(store_orvane_recommendation)},
    {44, "store_project_goal", "store_project_goal(developer_id, workspace_id, goal_text)\n--\n\n", ZELK_FASTCALL(store_project_goal)},
    {45, "fetch_project_goals", "fetch_project_goals(developer_id, workspace_id)\n--\n\n", ZELK_FASTCALL(fetch_project_goals)},
    {46, "store_curated_source", "store_curated_source(source_type, url_or_domain, description)\n--\n\n", ZELK_FASTCALL(store_curated_source)},
    {47, "fetch_curated_sources", "fetch_curated_sources(source_type)\n--\n\n", ZELK_FASTCALL(fetch_curated_sources)},
    {48, "delete_curated_source", "delete_curated_source(node_key_str)\n--\n\n", ZELK_FASTCALL(delete_curated_source)},
    {49, "check_deployment_marker", "check_deployment_marker(uuid)\n--\n\n", ZELK_FASTCALL(check_deployment_marker)},
    {50, "store_deployment_marker", "store_deployment_marker(uuid)\n--\n\n", ZELK_FASTCALL(store_deployment_marker)},
};

}  // namespace

std::span<const ExportedFunction> record_functions() { return kRecordFunctions; }

}  // namespace zelk_ffi
