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

// The texts lexical search reads: a node's insight, else (for an untyped
// node, which is an episodic log) its payload.
inline constexpr std::string_view kInsightTextProperty = "semantic_insight";
inline constexpr std::string_view kLogPayloadProperty = "payload";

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
                                  .properties = {"developer_id", "rule_text"},
                                  .lookup = IndexedProperty::DeveloperId,
                                  .visibility = Visibility::OwnerOrSystemInWorkspace};
inline constexpr RecordKind kCoreIdentity{.node_type = "CoreIdentity",
                                          .properties = {"developer_id", "identity_payload"},
                                          .lookup = IndexedProperty::DeveloperId,
                                          .visibility = Visibility::OwnerInAnyWorkspace};
inline constexpr RecordKind kPsychProfile{.node_type = "UserPsychProfile",
                                          .properties = {"developer_id", "state_json"},
                                          .lookup = IndexedProperty::DeveloperId,
                                          .marker = MarkerStamp::Zero,
                                          .visibility = Visibility::OwnerInAnyWorkspace};
inline constexpr RecordKind kProjectGoal{.node_type = "ProjectGoal",
                                         .properties = {"developer_id", "goal_text"},
                                         .lookup = IndexedProperty::DeveloperId,
                                         .visibility = Visibility::OwnerInSameWorkspace};
inline constexpr RecordKind kResearchMetric{.node_type = "ResearchMetric",
                                            .properties = {"developer_id", "payload_json"},
                                            .lookup = IndexedProperty::DeveloperId,
                                            .visibility = Visibility::OwnerInAnyWorkspace};
// A job the query gate schedules: its payload as JSON text. (Typed, so the
// payload is not an episodic log's and is not filed for lexical search.)
inline constexpr RecordKind kLaborRegistry{
    .node_type = "LaborRegistry", .properties = {"payload"}, .marker = MarkerStamp::Zero};
// The list a curated source belongs to is its node type, named by the caller;
// the two lists a source can be deleted from are the two below.
inline constexpr RecordKind kCuratedSource{.node_type = "", .properties = {"url_or_domain", "description"}};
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
                                              .properties = {"uuid"},
                                              .lookup = IndexedProperty::Uuid,
                                              .marker = MarkerStamp::Zero,
                                              .workspace = "system",
                                              .nanosecond_id = true};

// --- knowledge, insights and logs ---

// Cached external answers; the expiry is kept as decimal text (expiry.hpp).
inline constexpr RecordKind kExternalKnowledge{.node_type = "ExternalKnowledge",
                                               .properties = {"developer_id", "query", "result_json", "expires_at"},
                                               .lookup = IndexedProperty::DeveloperId,
                                               .visibility = Visibility::OwnerInAnyWorkspace};
inline constexpr RecordKind kProactiveInsight{.node_type = "ProactiveInsight",
                                              .properties = {"developer_id", "insight_json"},
                                              .lookup = IndexedProperty::DeveloperId,
                                              .visibility = Visibility::OwnerInAnyWorkspace};
// Knowledge items are written through the generic node insert, with whatever
// properties the caller gives; the kind is here for their look-ups.
inline constexpr RecordKind kKnowledgeItem{.node_type = "KnowledgeItem"};
// Episodic logs are no kind: they carry no "node_type" (kLogPayloadProperty
// makes a node a log), so they are not written through create_record.

// --- the access registry ---

// Authorizations are looked up by their address.
inline constexpr RecordKind kAuthorizedEmail{.node_type = "AuthorizedEmail",
                                             .properties = {"email"},
                                             .lookup = IndexedProperty::Email,
                                             .marker = MarkerStamp::Zero};
// One record per device key. Accounts are looked up by several fields (the
// user, the device, the secret token hash), so the kind names no single one:
// its operations go to the index by field.
inline constexpr RecordKind kDeveloperAccount{
    .node_type = "DeveloperAccount",
    .properties = {"google_uid", "team_id", "token_hash", "device_id", "device_name"},
    .marker = MarkerStamp::Zero};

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
