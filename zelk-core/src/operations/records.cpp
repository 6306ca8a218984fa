/*
 * Implements the developer-memory records by combining create_record, the index's candidate slots
 * and delete_record. Writers either create a record or, for identity and profile, update the first
 * existing record the developer owns of that kind and create one only when none exists. Readers
 * walk the candidate slots in slot order, check each node's kind and owner, and build a JSON
 * answer. Rules are the exception: they merge the developer's own slots with those of
 * kSystemDeveloper and let visible_to decide what is shown. Deletes go through delete_record with
 * the kinds a key may name.
 */
#include "operations/records.hpp"

#include "json/json_value.hpp"
#include "json/json_writer.hpp"
#include "operations/answer_parts.hpp"
#include "record_kinds.hpp"

namespace zelk_core {

using namespace kinds;

namespace {

// The developer's record of `kind` that `pred` accepts: the first in slot order.
template <class Pred>
std::optional<NodeKey> developer_record(const GraphArena& graph, const RecordKind& kind, std::string_view developer,
                                        Pred&& pred) {
    // candidate_slots only narrows the search. Each candidate is still checked for kind and owner
    // before pred runs, and the first node that passes wins.
    return find_first_at(graph, candidate_slots(graph, kind, developer),
                         [&](const Node& n) { return is_record_of(kind, n, developer) && pred(n); });
}

// With this predicate, an upsert takes the developer's first record of the kind even if it lacks
// the payload property.
bool any_node(const Node&) { return true; }

}  // namespace

// --- rules ----------------------------------------------------------------------

std::string insert_rule(Memory& memory, const InsertRuleArgs& args) {
    NodeKey k = create_record(memory, kRule, args.workspace_id, {args.developer_id, args.rule_text});
    // The answer carries the new node's key with the message.
    return status_with_key("Rule inserted", k);
}

std::string fetch_rules(const GraphArena& graph, const FetchRulesArgs& args) {
    JsonWriter w;
    w.begin_object().key("rules").begin_array();
    auto own = candidate_slots(graph, kRule, args.developer_id);
    auto system = candidate_slots(graph, kRule, kSystemDeveloper);
    // Slots from both lists are visited in one pass, so system rules appear alongside the
    // developer's own.
    graph.for_each_at_either(own, system, [&](NodeKey k, const Node& n) {
        // is_kind is used instead of is_record_of because system rules are owned by
        // kSystemDeveloper, not by the caller. visible_to applies the workspace and developer
        // rule.
        if (!is_kind(n, kRule.node_type) || !visible_to(kRule, n, args.workspace_id, args.developer_id)) return;
        auto text = n.properties.read(kRuleTextProperty);
        // A rule without text is left out rather than listed with an empty rule.
        if (!text) return;
        w.begin_object();
        key_member(w, "key", k);
        w.member("rule", *text).key("workspace_id").opt_string(n.workspace_id).end_object();
    });
    w.end_array().member("status", "success").end_object();
    return w.take();
}

std::string delete_rule(Memory& memory, const NodeKeyArgs& args) {
    // Only kRule is given as an allowed kind. The second argument to status_msg marks success or
    // failure.
    const bool removed = delete_record(memory, args.node_key_str, {&kRule});
    return status_msg(removed ? "Rule deleted" : "Rule not found", removed);
}

// --- core identity --------------------------------------------------------------

FixedAnswer upsert_core_identity(Memory& memory, const UpsertIdentityArgs& args) {
    const GraphArena& graph = memory.graph();
    // Any existing identity of this developer is updated, so repeated upserts keep a single record
    // unless one was created elsewhere.
    if (auto found = developer_record(graph, kCoreIdentity, args.developer_id, any_node)) {
        // The payload and the marker change together, as one change.
        const GraphArena::PropertyWrite write{*found, kIdentityPayloadProperty, args.identity_payload};
        // The marker is set to the current time along with the payload, so readers that sort by
        // marker see the update as new.
        memory.write_properties(std::span(&write, 1), kRecordActor,
                                MarkerWrite{*found, static_cast<std::int64_t>(now_millis())});
    } else {
        // Identities are created without a workspace.
        create_record(memory, kCoreIdentity, std::nullopt, {args.developer_id, args.identity_payload});
    }
    // The same answer is returned whether the identity was updated or created.
    return {R"({"msg":"Core identity upserted","status":"success"})"};
}

std::string fetch_core_identity(const GraphArena& graph, const DeveloperArgs& args) {
    // An identity without a payload value does not end the search.
    auto found = developer_record(graph, kCoreIdentity, args.developer_id, [](const Node& n) {
        return n.properties.read(kIdentityPayloadProperty).has_value();
    });
    JsonWriter w;
    w.begin_object();
    if (found) {
        // The predicate accepted this node only because the payload was present, and the payload
        // is read again here for the answer.
        w.member("identity_payload", *graph.get_node(*found)->properties.read(kIdentityPayloadProperty))
            .member("status", "success");
    } else {
        // A missing identity is reported as status "not_found" with an empty payload; nothing is
        // thrown.
        w.member("identity_payload", "").member("status", "not_found");
    }
    w.end_object();
    return w.take();
}

// --- psych profile ----------------------------------------------------------------

FixedAnswer update_psych_profile(Memory& memory, const UpdateProfileArgs& args) {
    const GraphArena& graph = memory.graph();
    // Unlike the identity upsert, this update writes only the state and leaves the marker
    // unchanged.
    if (auto found = developer_record(graph, kPsychProfile, args.developer_id, any_node))
        memory.write_property(*found, kStateJsonProperty, args.state_json, kRecordActor);
    else
        create_record(memory, kPsychProfile, std::nullopt, {args.developer_id, args.state_json});
    // The answer is the same for an update and for a creation.
    return {R"({"status":"success"})"};
}

std::string fetch_psych_profile(const GraphArena& graph, const DeveloperArgs& args) {
    // A profile without a state value is passed over, just as an identity without a payload is.
    auto found = developer_record(graph, kPsychProfile, args.developer_id,
                                  [](const Node& n) { return n.properties.read(kStateJsonProperty).has_value(); });
    JsonWriter w;
    w.begin_object();
    if (found) {
        // "key" appears only when a profile was found.
        key_member(w, "key", *found);
        w.member("profile", *graph.get_node(*found)->properties.read(kStateJsonProperty));
    } else {
        // No profile yet: an empty document, as text.
        w.member("profile", "{}");
    }
    // The status is "success" even when no profile exists.
    w.member("status", "success").end_object();
    return w.take();
}

// --- project goals ----------------------------------------------------------------

std::string store_project_goal(Memory& memory, const StoreGoalArgs& args) {
    NodeKey k = create_record(memory, kProjectGoal, args.workspace_id, {args.developer_id, args.goal_text});
    // No message text is passed, only the new key.
    return status_with_key(std::nullopt, k);
}

std::string fetch_project_goals(const GraphArena& graph, const FetchGoalsArgs& args) {
    JsonWriter w;
    w.begin_object().key("goals").begin_array();
    graph.for_each_at(candidate_slots(graph, kProjectGoal, args.developer_id), [&](NodeKey k, const Node& n) {
        // Goals are matched to the workspace exactly: no scope words, and a
        // goal without a workspace is listed only for None.
        if (!is_kind(n, kProjectGoal.node_type) || !visible_to(kProjectGoal, n, args.workspace_id, args.developer_id))
            return;
        w.begin_object().member("goal_text", property_or_empty(n, kGoalTextProperty));
        key_member(w, "node_key", k);
        // "timestamp" is the node's marker, not a separate stored time.
        w.key("timestamp").int64(n.marker).key("workspace_id").opt_string(n.workspace_id).end_object();
    });
    w.end_array().member("status", "success").end_object();
    return w.take();
}

// --- research metrics ---------------------------------------------------------------

std::string insert_research_metric(Memory& memory, const InsertMetricArgs& args) {
    NodeKey k = create_record(memory, kResearchMetric, args.workspace_id, {args.developer_id, args.payload_json});
    return status_with_key("Research metric inserted", k);
}

std::string fetch_research_metrics(const GraphArena& graph, const DeveloperArgs& args) {
    JsonWriter w;
    w.begin_object().key("metrics").begin_array();
    graph.for_each_at(candidate_slots(graph, kResearchMetric, args.developer_id), [&](NodeKey, const Node& n) {
        // Only the developer's own metrics are listed; no system list is merged in.
        if (!is_record_of(kResearchMetric, n, args.developer_id)) return;
        auto text = n.properties.read(kPayloadJsonProperty);
        if (!text) return;
        // Payloads are stored unchecked; one that does not parse is left out.
        if (auto value = parse_json(*text)) write_json(w, *value);
    });
    w.end_array().member("status", "success").end_object();
    return w.take();
}

// --- curated sources -----------------------------------------------------------------

std::string store_curated_source(Memory& memory, const StoreSourceArgs& args) {
    // The caller's source_type is handed to create_record, and fetch_curated_sources looks sources
    // up by that same type string.
    NodeKey k = create_record(memory, kCuratedSource, std::nullopt, {args.url_or_domain, args.description},
                              args.source_type);
    return status_with_key(std::nullopt, k);
}

std::string fetch_curated_sources(const GraphArena& graph, const SourceTypeArgs& args) {
    std::string_view type = args.source_type;
    JsonWriter w;
    w.begin_object().key("sources").begin_array();
    // Any type string is looked up as given, and a type with no nodes yields an empty list.
    graph.for_each_at(graph.index().of_type(type), [&](NodeKey k, const Node& n) {
        if (!is_kind(n, type)) return;
        w.begin_object().member("description", property_or_empty(n, kDescriptionProperty));
        key_member(w, "node_key", k);
        w.key("timestamp").int64(n.marker).member("url_or_domain", property_or_empty(n, kUrlOrDomainProperty));
        w.end_object();
    });
    w.end_array().member("status", "success").end_object();
    return w.take();
}

std::string delete_curated_source(Memory& memory, const NodeKeyArgs& args) {
    // A key is accepted if it names either a trusted or a blacklisted source.
    const bool removed = delete_record(memory, args.node_key_str, {&kTrustedSource, &kBlacklistedSource});
    return status_msg(removed ? "Curated source deleted" : "Curated source not found", removed);
}

// --- the assistant's log and recommendations ----------------------------------------

std::string store_orvane_log(Memory& memory, const OrvaneLogArgs& args) {
    // The caller's timestamp is kept as text; the node's own times come from
    // the clock.
    NodeKey k = create_record(memory, kOrvaneLog, std::nullopt, {args.timestamp, args.interaction});
    // The caller's timestamp is stored first and the interaction second, with no workspace.
    return status_with_key("Orvane log written natively to GraphArena.", k);
}

std::string store_orvane_recommendation(Memory& memory, const OrvaneRecommendationArgs& args) {
    NodeKey k = create_record(memory, kOrvaneRecommendation, std::nullopt,
                              {args.rec_type, args.recommendation, args.confidence});
    return status_with_key("Orvane recommendation written.", k);
}

// --- deployment markers ----------------------------------------------------------------

std::string store_deployment_marker(Memory& memory, const UuidArgs& args) {
    // A new marker is created on every call, even when one with this uuid already exists.
    // check_deployment_marker only asks whether any exists.
    create_record(memory, kDeploymentMarker, std::nullopt, {args.uuid});
    std::string msg = "Deployment marker ";
    msg += args.uuid;
    msg += " stored";
    JsonWriter w;
    w.begin_object().member("msg", msg).member("status", "success").end_object();
    return w.take();
}

bool check_deployment_marker(const GraphArena& graph, const UuidArgs& args) {
    // The uuid takes the owner's place both in the index look-up and in is_record_of.
    return find_first_at(graph, candidate_slots(graph, kDeploymentMarker, args.uuid), [&](const Node& n) {
               return is_record_of(kDeploymentMarker, n, args.uuid);
           }).has_value();
}

}  // namespace zelk_core
