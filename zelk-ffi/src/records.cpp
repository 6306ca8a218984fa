// Developer-memory records: deployment markers, rules, identity, profile,
// goals, curated sources, research metrics and the assistant's log.

#include "declare.hpp"
#include "exports.hpp"
#include "operations/records.hpp"

namespace zelk_ffi {

using namespace zelk_core;

namespace {

constexpr auto kInsertRule =
    declare(30, "insert_rule", insert_rule, ZELK_ARG(InsertRuleArgs, workspace_id),
            ZELK_ARG(InsertRuleArgs, developer_id), ZELK_ARG(InsertRuleArgs, rule_text));
constexpr auto kFetchRules =
    declare(31, "fetch_rules", fetch_rules, ZELK_ARG(FetchRulesArgs, workspace_id),
            ZELK_ARG(FetchRulesArgs, developer_id));
constexpr auto kDeleteRule = declare(32, "delete_rule", delete_rule, ZELK_ARG(NodeKeyArgs, node_key_str));

constexpr auto kUpsertCoreIdentity =
    declare(21, "upsert_core_identity", upsert_core_identity, ZELK_ARG(UpsertIdentityArgs, developer_id),
            ZELK_ARG(UpsertIdentityArgs, identity_payload));
constexpr auto kFetchCoreIdentity =
    declare(22, "fetch_core_identity", fetch_core_identity, ZELK_ARG(DeveloperArgs, developer_id));

constexpr auto kUpdatePsychProfile =
    declare(36, "update_psych_profile", update_psych_profile, ZELK_ARG(UpdateProfileArgs, developer_id),
            ZELK_ARG(UpdateProfileArgs, state_json));
constexpr auto kFetchPsychProfile =
    declare(35, "fetch_psych_profile", fetch_psych_profile, ZELK_ARG(DeveloperArgs, developer_id));

constexpr auto kStoreProjectGoal =
    declare(44, "store_project_goal", store_project_goal, ZELK_ARG(StoreGoalArgs, developer_id),
            ZELK_ARG(StoreGoalArgs, workspace_id), ZELK_ARG(StoreGoalArgs, goal_text));
constexpr auto kFetchProjectGoals =
    declare(45, "fetch_project_goals", fetch_project_goals, ZELK_ARG(FetchGoalsArgs, developer_id),
            ZELK_ARG(FetchGoalsArgs, workspace_id));

constexpr auto kInsertResearchMetric =
    declare(28, "insert_research_metric", insert_research_metric, ZELK_ARG(InsertMetricArgs, workspace_id),
            ZELK_ARG(InsertMetricArgs, developer_id), ZELK_ARG(InsertMetricArgs, payload_json));
constexpr auto kFetchResearchMetrics =
    declare(29, "fetch_research_metrics", fetch_research_metrics, ZELK_ARG(DeveloperArgs, developer_id));

constexpr auto kStoreCuratedSource =
    declare(46, "store_curated_source", store_curated_source, ZELK_ARG(StoreSourceArgs, source_type),
            ZELK_ARG(StoreSourceArgs, url_or_domain), ZELK_ARG(StoreSourceArgs, description));
constexpr auto kFetchCuratedSources =
    declare(47, "fetch_curated_sources", fetch_curated_sources, ZELK_ARG(SourceTypeArgs, source_type));
constexpr auto kDeleteCuratedSource =
    declare(48, "delete_curated_source", delete_curated_source, ZELK_ARG(NodeKeyArgs, node_key_str));

constexpr auto kStoreOrvaneLog =
    declare(39, "store_orvane_log", store_orvane_log, ZELK_ARG(OrvaneLogArgs, timestamp),
            ZELK_ARG(OrvaneLogArgs, interaction));
constexpr auto kStoreOrvaneRecommendation =
    declare(40, "store_orvane_recommendation", store_orvane_recommendation,
            ZELK_ARG(OrvaneRecommendationArgs, rec_type), ZELK_ARG(OrvaneRecommendationArgs, recommendation),
            ZELK_ARG(OrvaneRecommendationArgs, confidence));

constexpr auto kStoreDeploymentMarker =
    declare(50, "store_deployment_marker", store_deployment_marker, ZELK_ARG(UuidArgs, uuid));
constexpr auto kCheckDeploymentMarker =
    declare(49, "check_deployment_marker", check_deployment_marker, ZELK_ARG(UuidArgs, uuid));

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

std::span<const ExportedFunction> record_functions() { return kRecordFunctions; }

}  // namespace zelk_ffi
