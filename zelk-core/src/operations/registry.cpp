#include "operations/registry.hpp"

#include <cassert>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "constant_time.hpp"
#include "errors.hpp"
#include "json/json_writer.hpp"
#include "record_kinds.hpp"

namespace zelk_core {

using namespace kinds;

namespace {

// Validation refuses anything shorter: such a hash is too weak to identify a key.
constexpr std::size_t kMinTokenHashBytes = 10;

// The candidates from the index for an account whose `property` reads `value`.
std::span<const std::uint32_t> account_slots(const GraphArena& graph, IndexedProperty property,
                                             std::string_view value) {
    return graph.index().with(kDeveloperAccount.node_type, property, value);
}

// Matches an account on a public field (user id, device id).
bool is_account_with(const Node& n, IndexedProperty property, std::string_view value) {
    return is_record_of(kDeveloperAccount, n) && property_is(n, property_name(property), value);
}

bool is_account_with_token(const Node& n, std::string_view token_hash) {
    if (!is_kind(n, kDeveloperAccount.node_type)) return false;
    auto stored = n.properties.read(kTokenHashProperty);
    return stored && constant_time_equal(*stored, token_hash);
}

// The account holding `token_hash`: the first in slot order.
std::optional<NodeKey> account_with_token(const GraphArena& graph, std::string_view token_hash) {
    return find_first_at(graph, account_slots(graph, IndexedProperty::TokenHash, token_hash),
                         [&](const Node& n) { return is_account_with_token(n, token_hash); });
}

// Removes every match among `slots`. The keys are collected before any is
// removed: a removal changes the index's list that `slots` views.
template <class Pred>
std::string remove_matching(Memory& memory, std::span<const std::uint32_t> slots, Pred&& pred) {
    const GraphArena& graph = memory.graph();
    const std::vector<NodeKey> keys = find_all_at(graph, slots, pred);
    memory.forget_all(keys);  // one change: all of them or none
    JsonWriter w;
    w.begin_object().key("removed_count").uint64(keys.size()).member("status", "success").end_object();
    return w.take();
}

}  // namespace

// --- authorized e-mail addresses ---------------------------------------------------

std::string authorize_email(Memory& memory, const EmailArgs& args) {
    const NodeKey key = create_record(memory, kAuthorizedEmail, std::nullopt, {args.email});
    JsonWriter w;
    w.begin_object()
        .member("email", args.email)
        .member("msg", "Email natively authorized in Graph DB.")
        .member("node_key", key_text(key))
        .member("status", "success")
        .end_object();
    return w.take();
}

bool is_email_authorized(const GraphArena& graph, const EmailArgs& args) {
    // A hot look-up: the test is written out here, where it inlines, rather
    // than through is_record_of (a found address took 10 ns longer that way).
    return find_first_at(graph, candidate_slots(graph, kAuthorizedEmail, args.email), [&](const Node& n) {
               return is_kind(n, kAuthorizedEmail.node_type) && property_is(n, kEmailProperty, args.email);
           }).has_value();
}

std::string revoke_authorized_email(Memory& memory, const EmailArgs& args) {
    const GraphArena& graph = memory.graph();
    return remove_matching(memory, candidate_slots(graph, kAuthorizedEmail, args.email),
                           [&](const Node& n) { return is_record_of(kAuthorizedEmail, n, args.email); });
}

// --- developer accounts and device keys ---------------------------------------------

std::string provision_api_key(Memory& memory, const ProvisionArgs& args) {
    const NodeKey key = create_record(memory, kDeveloperAccount, std::nullopt,
                                      {args.google_uid, args.team_id, args.token_hash, args.device_id, args.device_name});
    // The token hash and the device name are deliberately not echoed.
    JsonWriter w;
    w.begin_object()
        .member("device_id", args.device_id)
        .member("google_uid", args.google_uid)
        .member("msg", "Key provisioned in Graph DB natively.")
        .member("node_key", key_text(key))
        .member("status", "success")
        .member("team_id", args.team_id)
        .end_object();
    return w.take();
}

void check_token_hash(const TokenArgs& args) {
    if (args.token_hash.size() < kMinTokenHashBytes) throw invalid_argument("Invalid token hash provided.");
}

std::string validate_developer_token(const GraphArena& graph, const TokenArgs& args) {
    assert(args.token_hash.size() >= kMinTokenHashBytes);
    auto key = account_with_token(graph, args.token_hash);
    if (!key) throw invalid_argument("Token hash not found in Graph DB.");
    const CompactMap& p = graph.get_node(*key)->properties;
    JsonWriter w;
    w.begin_object()
        .member("developer_id", p.read(kGoogleUidProperty).value_or("unknown_uid"))
        .member("status", "success")
        .member("team_id", p.read(kTeamIdProperty).value_or("unknown_team"))
        .end_object();
    return w.take();
}

FixedAnswer update_device_info(Memory& memory, const DeviceInfoArgs& args) {
    const GraphArena& graph = memory.graph();
    auto key = account_with_token(graph, args.token_hash);
    if (!key) throw invalid_argument("Token hash not found.");
    const GraphArena::PropertyWrite writes[] = {{*key, kHostnameProperty, args.hostname},
                                                 {*key, kIdeNameProperty, args.ide_name}};
    memory.write_properties(writes, kRecordActor);  // both or neither
    return {R"({"msg":"Device info updated","status":"success"})"};
}

std::string revoke_device_key(Memory& memory, const DeviceIdArgs& args) {
    const GraphArena& graph = memory.graph();
    return remove_matching(memory, account_slots(graph, IndexedProperty::DeviceId, args.device_id),
                           [&](const Node& n) { return is_account_with(n, IndexedProperty::DeviceId, args.device_id); });
}

std::string revoke_developer_account(Memory& memory, const UidArgs& args) {
    const GraphArena& graph = memory.graph();
    return remove_matching(memory, account_slots(graph, IndexedProperty::GoogleUid, args.google_uid),
        [&](const Node& n) { return is_account_with(n, IndexedProperty::GoogleUid, args.google_uid); });
}

// --- roster ---------------------------------------------------------------------------

std::string get_roster(const GraphArena& graph) {
    JsonWriter emails;
    JsonWriter accounts;
    emails.begin_array();
    accounts.begin_array();
    const SecondaryIndex& index = graph.index();
    // Both lists in one pass over the two types' slots, each in slot order.
    graph.for_each_at_either(index.of_type(kAuthorizedEmail.node_type), index.of_type(kDeveloperAccount.node_type),
                             [&](NodeKey, const Node& n) {
        auto type = n.properties.read(kNodeTypeProperty);
        if (!type) return;
        if (*type == kAuthorizedEmail.node_type) {
            if (auto email = n.properties.read(kEmailProperty)) emails.string(*email);
        } else if (*type == kDeveloperAccount.node_type) {
            // Every member but the token hash; absent ones are empty.
            const CompactMap& p = n.properties;
            accounts.begin_object();
            for (std::string_view member : {kDeviceIdProperty, kDeviceNameProperty, kGoogleUidProperty,
                                            kHostnameProperty, kIdeNameProperty, kTeamIdProperty})
                accounts.member(member, p.read(member).value_or(""));
            accounts.end_object();
        }
    });
    emails.end_array();
    accounts.end_array();
    const std::string email_list = emails.take();
    const std::string account_list = accounts.take();
    JsonWriter w(email_list.size() + account_list.size() + 64);
    w.begin_object()
        .key("authorized_emails")
        .raw(email_list)
        .key("developer_accounts")
        .raw(account_list)
        .member("status", "success")
        .end_object();
    return w.take();
}

}  // namespace zelk_core
