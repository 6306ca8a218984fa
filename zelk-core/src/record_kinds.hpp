#pragma once
// The record kinds the module keeps, as data: for each, its node type, the
// properties a new record is written with (in this order, after
// "node_type"), the property its look-ups go through in the secondary index,
// how its creation is stamped, and which callers see it. Creating, listing
// and deleting a record go through the kind, so a kind's name and fields are
// written here once.
//
// The lexical index holds one text per node, chosen by Memory::indexed_text
// from the property names below (kInsightTextProperty, kLogPayloadProperty),
// for any node type: a node loaded from a snapshot is indexed by what it
// holds, not by what kind wrote it.

#include <array>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>

#include "graph/arena.hpp"
#include "memory.hpp"
#include "records.hpp"

namespace zelk_core {

// --- names ---
// Every property name that code outside this table reads or compares is
// one of these (and kNodeTypeProperty, records.hpp); the kinds below list
// theirs with them, so each name is spelled once. The names look-ups filter
// on are the secondary index's own.

// The texts lexical search reads: a node's insight, else (for an untyped
// node, which is an episodic log) its payload.
inline constexpr std::string_view kInsightTextProperty = "semantic_insight";
inline constexpr std::string_view kLogPayloadProperty = "payload";

// Who a record belongs to; "SYSTEM" owns the rules every developer sees.
inline constexpr std::string_view kDeveloperProperty = property_name(IndexedProperty::DeveloperId);
inline constexpr std::string_view kSystemDeveloper = "SYSTEM";
// The workspace a record of a restored memory may carry as a property.
inline constexpr std::string_view kWorkspaceProperty = "workspace_id";

// The one text each of rules, identities, profiles, goals and metrics holds.
inline constexpr std::string_view kRuleTextProperty = "rule_text";
inline constexpr std::string_view kIdentityPayloadProperty = "identity_payload";
inline constexpr std::string_view kStateJsonProperty = "state_json";
inline constexpr std::string_view kGoalTextProperty = "goal_text";
inline constexpr std::string_view kPayloadJsonProperty = "payload_json";
// Curated sources.
inline constexpr std::string_view kUrlOrDomainProperty = "url_or_domain";
inline constexpr std::string_view kDescriptionProperty = "description";
// Cached external answers and insights.
inline constexpr std::string_view kQueryProperty = "query";
inline constexpr std::string_view kResultJsonProperty = "result_json";
inline constexpr std::string_view kExpiresAtProperty = "expires_at";
inline constexpr std::string_view kInsightJsonProperty = "insight_json";
// The access registry. A device's host and editor are written after the
// account, by a later call.
inline constexpr std::string_view kEmailProperty = property_name(IndexedProperty::Email);
inline constexpr std::string_view kGoogleUidProperty = property_name(IndexedProperty::GoogleUid);
inline constexpr std::string_view kTeamIdProperty = "team_id";
inline constexpr std::string_view kTokenHashProperty = property_name(IndexedProperty::TokenHash);
inline constexpr std::string_view kDeviceIdProperty = property_name(IndexedProperty::DeviceId);
inline constexpr std::string_view kDeviceNameProperty = "device_name";
inline constexpr std::string_view kHostnameProperty = "hostname";
inline constexpr std::string_view kIdeNameProperty = "ide_name";
inline constexpr std::string_view kUuidProperty = property_name(IndexedProperty::Uuid);
// Records only a restored memory holds (see the kinds at the end).
inline constexpr std::string_view kPersonaNameProperty = "persona_name";
inline constexpr std::string_view kCategoryProperty = "category";
inline constexpr std::string_view kVulnerabilityPayloadProperty = "payload";

// Which records a caller asking for (workspace, developer) is shown.
enum class Visibility : std::uint8_t {
    Everyone,                  // no owner, any workspace
    OwnerInAnyWorkspace,       // the developer's own, wherever they are
    OwnerInSameWorkspace,      // the developer's own, in exactly that workspace (None only sees None)
    OwnerOrSystemInWorkspace,  // the developer's or "SYSTEM"'s, visible in the workspace (workspace_visible)
};

struct RecordKind {
    std::string_view node_type{};  // "" when the caller names it (curated sources)
    std::array<std::string_view, 5> properties{};  // written in order; "" ends the list
    std::optional<IndexedProperty> lookup{};       // the secondary index entry look-ups use
    MarkerStamp marker = MarkerStamp::CreationTime;
    Visibility visibility = Visibility::Everyone;
    std::optional<std::string_view> workspace{};   // a fixed workspace, else the caller's
    bool nanosecond_id = false;                    // the id in nanoseconds rather than milliseconds

    constexpr std::size_t property_count() const {
        std::size_t n = 0;
        while (n < properties.size() && !properties[n].empty()) ++n;
        return n;
    }
};

namespace kinds {

inline constexpr RecordKind kRule{.node_type = "Rule",
                                  .properties = {kDeveloperProperty, kRuleTextProperty},
                                  .lookup = IndexedProperty::DeveloperId,
                                  .visibility = Visibility::OwnerOrSystemInWorkspace};
inline constexpr RecordKind kCoreIdentity{.node_type = "CoreIdentity",
                                          .properties = {kDeveloperProperty, kIdentityPayloadProperty},
                                          .lookup = IndexedProperty::DeveloperId,
                                          .visibility = Visibility::OwnerInAnyWorkspace};
inline constexpr RecordKind kPsychProfile{.node_type = "UserPsychProfile",
                                          .properties = {kDeveloperProperty, kStateJsonProperty},
                                          .lookup = IndexedProperty::DeveloperId,
                                          .marker = MarkerStamp::Zero,
                                          .visibility = Visibility::OwnerInAnyWorkspace};
inline constexpr RecordKind kProjectGoal{.node_type = "ProjectGoal",
                                         .properties = {kDeveloperProperty, kGoalTextProperty},
                                         .lookup = IndexedProperty::DeveloperId,
                                         .visibility = Visibility::OwnerInSameWorkspace};
inline constexpr RecordKind kResearchMetric{.node_type = "ResearchMetric",
                                            .properties = {kDeveloperProperty, kPayloadJsonProperty},
                                            .lookup = IndexedProperty::DeveloperId,
                                            .visibility = Visibility::OwnerInAnyWorkspace};
// A job the query gate schedules: its payload as JSON text. (Typed, so the
// payload is not an episodic log's and is not filed for lexical search.)
inline constexpr RecordKind kLaborRegistry{
    .node_type = "LaborRegistry", .properties = {"payload"}, .marker = MarkerStamp::Zero};
// The list a curated source belongs to is its node type, named by the caller;
// the two lists a source can be deleted from are the two below.
inline constexpr RecordKind kCuratedSource{.node_type = "", .properties = {kUrlOrDomainProperty, kDescriptionProperty}};
inline constexpr RecordKind kTrustedSource{.node_type = "TrustedSource", .properties = kCuratedSource.properties};
inline constexpr RecordKind kBlacklistedSource{.node_type = "BlacklistedSource",
                                               .properties = kCuratedSource.properties};
inline constexpr RecordKind kOrvaneLog{
    .node_type = "OrvaneEpisodicLog", .properties = {"timestamp", "interaction"}, .workspace = "Orvane"};
inline constexpr RecordKind kOrvaneRecommendation{.node_type = "OrvaneRecommendation",
                                                  .properties = {"type", "recommendation", "confidence"},
                                                  .workspace = "Orvane"};
// Markers are written in bursts: their ids are nanosecond times.
inline constexpr RecordKind kDeploymentMarker{.node_type = "DeploymentMarker",
                                              .properties = {kUuidProperty},
                                              .lookup = IndexedProperty::Uuid,
                                              .marker = MarkerStamp::Zero,
                                              .workspace = "system",
                                              .nanosecond_id = true};

// --- knowledge, insights and logs ---

// Cached external answers; the expiry is kept as decimal text (expiry.hpp).
inline constexpr RecordKind kExternalKnowledge{
    .node_type = "ExternalKnowledge",
    .properties = {kDeveloperProperty, kQueryProperty, kResultJsonProperty, kExpiresAtProperty},
    .lookup = IndexedProperty::DeveloperId,
    .visibility = Visibility::OwnerInAnyWorkspace};
inline constexpr RecordKind kProactiveInsight{.node_type = "ProactiveInsight",
                                              .properties = {kDeveloperProperty, kInsightJsonProperty},
                                              .lookup = IndexedProperty::DeveloperId,
                                              .visibility = Visibility::OwnerInAnyWorkspace};
// Knowledge items are written through the generic node insert, with whatever
// properties the caller gives; the kind is here for their look-ups.
inline constexpr RecordKind kKnowledgeItem{.node_type = "KnowledgeItem"};
// Episodic logs are no kind: they carry no "node_type" (kLogPayloadProperty
// makes a node a log), so they are not written through create_record. (A
// restored memory may hold typed ones too: kTypedEpisodicLog below.)

// --- the access registry ---

// Authorizations are looked up by their address.
inline constexpr RecordKind kAuthorizedEmail{.node_type = "AuthorizedEmail",
                                             .properties = {kEmailProperty},
                                             .lookup = IndexedProperty::Email,
                                             .marker = MarkerStamp::Zero};
// One record per device key. Accounts are looked up by several fields (the
// user, the device, the secret token hash), so the kind names no single one:
// its operations go to the index by field.
inline constexpr RecordKind kDeveloperAccount{
    .node_type = "DeveloperAccount",
    .properties = {kGoogleUidProperty, kTeamIdProperty, kTokenHashProperty, kDeviceIdProperty, kDeviceNameProperty},
    .marker = MarkerStamp::Zero};

// --- kinds only a restored memory holds (no operation writes them) ---

// Logs typed "EpisodicLog": the graph metrics count them beside the untyped
// ones.
inline constexpr RecordKind kTypedEpisodicLog{.node_type = "EpisodicLog"};
// Personas, matched on their embedding, named by kPersonaNameProperty.
inline constexpr RecordKind kPersona{.node_type = "PersonaNode"};
// Attack samples: kCategoryProperty and kVulnerabilityPayloadProperty.
inline constexpr RecordKind kVulnerabilityVector{.node_type = "VulnerabilityVector"};

}  // namespace kinds

// Whether a record of `kind` is shown to a caller asking for `workspace` and
// `developer` (the caller's developer is ignored by kinds without an owner).
bool visible_to(const RecordKind& kind, const Node& n, std::optional<std::string_view> workspace,
                std::string_view developer);

// A new record of `kind`: its node type (or `node_type` for a kind whose
// caller names it), then one value per property, in the kind's order.
// Workspace: the kind's own, else `workspace`.
NodeKey create_record(Memory& memory, const RecordKind& kind, std::optional<std::string_view> workspace,
                      std::initializer_list<std::string_view> values, std::string_view node_type = {});

// The slots worth testing for records of `kind` keyed by `value` (its lookup
// property), or of the type when the kind has no lookup; ascending.
std::span<const std::uint32_t> candidate_slots(const GraphArena& arena, const RecordKind& kind,
                                               std::string_view value = {});

// Whether `n` is a record of `kind` (its type) whose lookup property, if the
// kind has one, reads `value`.
bool is_record_of(const RecordKind& kind, const Node& n, std::string_view value = {});

// Removes the node `key_text` names when it is a record of one of `kinds`,
// and its document. Returns whether a node was removed.
bool delete_record(Memory& memory, std::string_view key_text, std::initializer_list<const RecordKind*> kinds);

}  // namespace zelk_core
