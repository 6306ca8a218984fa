/*
 * Declares the argument structs and the record operations they are passed to. Every text field is
 * a string_view that points into the caller's text, so that text must stay alive for the whole
 * call. An optional workspace_id left empty means the record has no workspace. Writers take
 * Memory, while check_deployment_marker returns a plain bool instead of a JSON answer.
 */
#pragma once
// Developer-memory records: deployment markers, rules, identity, profile,
// goals, curated sources, research metrics and the assistant's log. Each
// operation takes the graph (const when it only reads) and its arguments,
// and returns its answer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "graph/arena.hpp"
#include "memory.hpp"
#include "operations/arguments.hpp"

namespace zelk_core {

// Holds a node's key as text, for delete_rule and delete_curated_source, which map it to a node
// through delete_record.
struct NodeKeyArgs {
    std::string_view node_key_str;
};
// Used by the readers that look up one developer's record or records: identity, profile and
// research metrics.
struct DeveloperArgs {
    std::string_view developer_id;
};

// workspace_id is stored on the new rule, and fetch_rules filters on it through visible_to.
struct InsertRuleArgs {
    std::optional<std::string_view> workspace_id;
    std::string_view developer_id;
    std::string_view rule_text;
};
// Selects the caller's rules together with the system rules, filtered by workspace.
struct FetchRulesArgs {
    std::optional<std::string_view> workspace_id;
    std::string_view developer_id;
};
std::string insert_rule(Memory& memory, const InsertRuleArgs& args);
std::string fetch_rules(const GraphArena& graph, const FetchRulesArgs& args);
std::string delete_rule(Memory& memory, const NodeKeyArgs& args);

// Has no workspace, because identities are created without one.
struct UpsertIdentityArgs {
    std::string_view developer_id;
    std::string_view identity_payload;
};
FixedAnswer upsert_core_identity(Memory& memory, const UpsertIdentityArgs& args);
std::string fetch_core_identity(const GraphArena& graph, const DeveloperArgs& args);

// state_json is stored as given and returned as text by fetch_psych_profile.
struct UpdateProfileArgs {
    std::string_view developer_id;
    std::string_view state_json;
};
FixedAnswer update_psych_profile(Memory& memory, const UpdateProfileArgs& args);
std::string fetch_psych_profile(const GraphArena& graph, const DeveloperArgs& args);

struct StoreGoalArgs {
    std::string_view developer_id;
    std::optional<std::string_view> workspace_id;
    std::string_view goal_text;
};
// The workspace is matched exactly, and an empty optional lists only goals that have no workspace.
struct FetchGoalsArgs {
    std::string_view developer_id;
    std::optional<std::string_view> workspace_id;
};
std::string store_project_goal(Memory& memory, const StoreGoalArgs& args);
std::string fetch_project_goals(const GraphArena& graph, const FetchGoalsArgs& args);

struct InsertMetricArgs {
    std::optional<std::string_view> workspace_id;
    std::string_view developer_id;
    std::string_view payload_json;
};
std::string insert_research_metric(Memory& memory, const InsertMetricArgs& args);
std::string fetch_research_metrics(const GraphArena& graph, const DeveloperArgs& args);

// source_type becomes the node type, so it must match the type that fetch_curated_sources is later
// given.
struct StoreSourceArgs {
    std::string_view source_type;
    std::string_view url_or_domain;
    std::string_view description;
};
struct SourceTypeArgs {
    std::string_view source_type;
};
std::string store_curated_source(Memory& memory, const StoreSourceArgs& args);
std::string fetch_curated_sources(const GraphArena& graph, const SourceTypeArgs& args);
std::string delete_curated_source(Memory& memory, const NodeKeyArgs& args);

// The timestamp is kept as text and does not set the node's marker.
struct OrvaneLogArgs {
    std::string_view timestamp;
    std::string_view interaction;
};
struct OrvaneRecommendationArgs {
    std::string_view rec_type;
    std::string_view recommendation;
    std::string_view confidence;
};
std::string store_orvane_log(Memory& memory, const OrvaneLogArgs& args);
std::string store_orvane_recommendation(Memory& memory, const OrvaneRecommendationArgs& args);

// The uuid serves as the marker's identifying value for both storing and checking.
struct UuidArgs {
    std::string_view uuid;
};
std::string store_deployment_marker(Memory& memory, const UuidArgs& args);
bool check_deployment_marker(const GraphArena& graph, const UuidArgs& args);

}  // namespace zelk_core
