// Developer-memory records: deployment markers, rules, identity, profile,
// goals, curated sources, research metrics and the assistant's log.

#include "declare.hpp"
#include "exports.hpp"
#include "operations/records.hpp"

namespace zelk_ffi {

using namespace zelk_core;

namespace {

// No argument has defaults_to_none, so workspace_id must be passed even when it is None. All three
// are required.
constexpr auto kInsertRule =
    declare(30, "insert_rule", insert_rule, ZELK_ARG(InsertRuleArgs, workspace_id),
            ZELK_ARG(InsertRuleArgs, developer_id), ZELK_ARG(InsertRuleArgs, rule_text))
        .with_doc(R"doc(Stores a rule (`workspace_id` may be `None`).

Answer: `{"msg":"Rule inserted","node_key":…,"status":"success"}`)doc");
// Takes the same pair of keywords as insert_rule but through its own FetchRulesArgs. Changes to
// InsertRuleArgs do not reach it.
constexpr auto kFetchRules =
    declare(31, "fetch_rules", fetch_rules, ZELK_ARG(FetchRulesArgs, workspace_id),
            ZELK_ARG(FetchRulesArgs, developer_id))
        .with_doc(R"doc(The rules that apply to a developer in a workspace: their own and "SYSTEM"'s, kept in that workspace, in "GLOBAL" or in none (the workspace "GLOBAL" sees every rule). Slot order.

Answer: `{"rules":[{"key","rule","workspace_id"}],"status":"success"}`)doc");
// Shares NodeKeyArgs with delete_curated_source and delete_node in nodes.cpp. All three take the
// key under the keyword node_key_str.
constexpr auto kDeleteRule = declare(32, "delete_rule", delete_rule, ZELK_ARG(NodeKeyArgs, node_key_str))
        .with_doc(R"doc(Deletes a rule (only a rule).

Answer: `"Rule deleted"` / `"Rule not found"` status objects)doc");

// Writes what fetch_core_identity reads. That function takes its developer_id through
// DeveloperArgs, so both field names must stay alike for callers to pass the same keyword.
constexpr auto kUpsertCoreIdentity =
    declare(21, "upsert_core_identity", upsert_core_identity, ZELK_ARG(UpsertIdentityArgs, developer_id),
            ZELK_ARG(UpsertIdentityArgs, identity_payload))
        .with_doc(R"doc(Adds the payload to the developer's identity (created on first use).

Answer: `{"msg":"Core identity upserted","status":"success"}`)doc");
// DeveloperArgs also carries the argument of fetch_psych_profile and fetch_research_metrics.
// Changing it changes all three functions.
constexpr auto kFetchCoreIdentity =
    declare(22, "fetch_core_identity", fetch_core_identity, ZELK_ARG(DeveloperArgs, developer_id))
        .with_doc(R"doc(The payload written last.

Answer: `{"identity_payload":…,"status":"success"}` or `{"identity_payload":"","status":"not_found"}`)doc");

// The write half of the profile pair. Its UpdateProfileArgs names the text state_json, while
// identity uses identity_payload.
constexpr auto kUpdatePsychProfile =
    declare(36, "update_psych_profile", update_psych_profile, ZELK_ARG(UpdateProfileArgs, developer_id),
            ZELK_ARG(UpdateProfileArgs, state_json))
        .with_doc(R"doc(Adds a state text to the developer's profile (created on first use).

Answer: `{"status":"success"}`)doc");
// Shares DeveloperArgs with the identity and metric fetches.
constexpr auto kFetchPsychProfile =
    declare(35, "fetch_psych_profile", fetch_psych_profile, ZELK_ARG(DeveloperArgs, developer_id))
        .with_doc(R"doc(The state written last.

Answer: `{"key":…,"profile":…,"status":"success"}` or `{"profile":"{}","status":"success"}`)doc");

// Lists developer_id before workspace_id, the reverse of insert_rule and insert_research_metric.
// Keep this in mind when editing the declarations side by side.
constexpr auto kStoreProjectGoal =
    declare(44, "store_project_goal", store_project_goal, ZELK_ARG(StoreGoalArgs, developer_id),
            ZELK_ARG(StoreGoalArgs, workspace_id), ZELK_ARG(StoreGoalArgs, goal_text))
        .with_doc(R"doc(Stores a goal.

Answer: `{"node_key":…,"status":"success"}`)doc");
// FetchGoalsArgs keeps the same order as StoreGoalArgs: developer_id, then workspace_id.
constexpr auto kFetchProjectGoals =
    declare(45, "fetch_project_goals", fetch_project_goals, ZELK_ARG(FetchGoalsArgs, developer_id),
            ZELK_ARG(FetchGoalsArgs, workspace_id))
        .with_doc(R"doc(Goals of exactly that workspace (`None` lists goals without one).

Answer: `{"goals":[{"goal_text","node_key","timestamp","workspace_id"}],"status":"success"}`)doc");

// Puts workspace_id first, like insert_rule. The matching fetch below takes only developer_id.
constexpr auto kInsertResearchMetric =
    declare(28, "insert_research_metric", insert_research_metric, ZELK_ARG(InsertMetricArgs, workspace_id),
            ZELK_ARG(InsertMetricArgs, developer_id), ZELK_ARG(InsertMetricArgs, payload_json))
        .with_doc(R"doc(Stores a metric document (text).

Answer: `{"msg":"Research metric inserted","node_key":…,"status":"success"}`)doc");
// Takes DeveloperArgs alone, so no workspace argument narrows the result.
constexpr auto kFetchResearchMetrics =
    declare(29, "fetch_research_metrics", fetch_research_metrics, ZELK_ARG(DeveloperArgs, developer_id))
        .with_doc(R"doc(The developer's metrics of every workspace, parsed; unparsable ones are skipped.

Answer: `{"metrics":[…],"status":"success"}`)doc");

// source_type is taken as given. The fetch and delete below must be passed the same type text for
// the stored source to be found.
constexpr auto kStoreCuratedSource =
    declare(46, "store_curated_source", store_curated_source, ZELK_ARG(StoreSourceArgs, source_type),
            ZELK_ARG(StoreSourceArgs, url_or_domain), ZELK_ARG(StoreSourceArgs, description))
        .with_doc(R"doc(Stores a source under the type given (normally "TrustedSource" or "BlacklistedSource").

Answer: `{"node_key":…,"status":"success"}`)doc");
// Its own SourceTypeArgs holds only the type. No description or address filters the list.
constexpr auto kFetchCuratedSources =
    declare(47, "fetch_curated_sources", fetch_curated_sources, ZELK_ARG(SourceTypeArgs, source_type))
        .with_doc(R"doc(Sources of that type.

Answer: `{"sources":[{"description","node_key","timestamp","url_or_domain"}],"status":"success"}`)doc");
// Uses NodeKeyArgs, like delete_rule and delete_node.
constexpr auto kDeleteCuratedSource =
    declare(48, "delete_curated_source", delete_curated_source, ZELK_ARG(NodeKeyArgs, node_key_str))
        .with_doc(R"doc(Deletes a trusted or blacklisted source.

Answer: `"Curated source deleted"` / `"Curated source not found"`)doc");

// The timestamp comes from the caller as text, in OrvaneLogArgs, rather than being taken here.
constexpr auto kStoreOrvaneLog =
    declare(39, "store_orvane_log", store_orvane_log, ZELK_ARG(OrvaneLogArgs, timestamp),
            ZELK_ARG(OrvaneLogArgs, interaction))
        .with_doc(R"doc(Logs an interaction of the assistant agent Orvane itself, in the workspace "Orvane" (the timestamp is kept as text). Write-only: read with `fetch_nodes_by_type("OrvaneEpisodicLog")`; not searchable, not counted as an episodic log.

Answer: `{"msg":"Orvane log written natively to GraphArena.","node_key":…,"status":"success"}`)doc");
// confidence arrives as text through OrvaneRecommendationArgs, alongside rec_type and
// recommendation.
constexpr auto kStoreOrvaneRecommendation =
    declare(40, "store_orvane_recommendation", store_orvane_recommendation,
            ZELK_ARG(OrvaneRecommendationArgs, rec_type), ZELK_ARG(OrvaneRecommendationArgs, recommendation),
            ZELK_ARG(OrvaneRecommendationArgs, confidence))
        .with_doc(R"doc(Stores a recommendation of the agent Orvane (`confidence` is text), in the workspace "Orvane". Write-only: read with `fetch_nodes_by_type("OrvaneRecommendation")`.

Answer: `{"msg":"Orvane recommendation written.","node_key":…,"status":"success"}`)doc");

// Shares UuidArgs with check_deployment_marker, so storing and checking take the same keyword,
// uuid.
constexpr auto kStoreDeploymentMarker =
    declare(50, "store_deployment_marker", store_deployment_marker, ZELK_ARG(UuidArgs, uuid))
        .with_doc(R"doc(Records a deployment by its uuid, for `check_deployment_marker` to find.

Answer: `{"msg":"Deployment marker <uuid> stored","status":"success"}`)doc");
// The read half of the marker pair. Both functions go through UuidArgs.
constexpr auto kCheckDeploymentMarker =
    declare(49, "check_deployment_marker", check_deployment_marker, ZELK_ARG(UuidArgs, uuid))
        .with_doc(R"doc(Whether that exact uuid was recorded.

Answer: `bool`)doc");

// All 18 constants declared above appear here, in a different order from their declarations. A
// constant missing from this list is not exported.
const ExportedFunction kRecordFunctions[] = {
    exported<kUpsertCoreIdentity>(),    exported<kFetchCoreIdentity>(),
    exported<kInsertResearchMetric>(),  exported<kFetchResearchMetrics>(),
    exported<kInsertRule>(),            exported<kFetchRules>(),
    exported<kDeleteRule>(),            exported<kFetchPsychProfile>(),
    exported<kUpdatePsychProfile>(),    exported<kStoreOrvaneLog>(),
    exported<kStoreOrvaneRecommendation>(), exported<kStoreProjectGoal>(),
    exported<kFetchProjectGoals>(),     exported<kStoreCuratedSource>(),
    exported<kFetchCuratedSources>(),   exported<kDeleteCuratedSource>(),
    exported<kCheckDeploymentMarker>(), exported<kStoreDeploymentMarker>(),
};

}  // namespace

// A span over the static table, valid as long as the module is loaded.
std::span<const ExportedFunction> record_functions() { return kRecordFunctions; }

}  // namespace zelk_ffi
