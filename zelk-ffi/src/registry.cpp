// The access registry: authorized e-mail addresses, developer accounts with
// one record per device key, and the roster that lists both.
//
// Token hashes are secrets: they are compared in constant time for their
// length and never appear in any result.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "call.hpp"
#include "constant_time.hpp"
#include "declare.hpp"
#include "exports.hpp"
#include "json/json_writer.hpp"
#include "records.hpp"
#include "shared_state.hpp"

namespace zelk_ffi {

using namespace zelk_core;

namespace {

constexpr std::string_view kAuthorizedEmail = "AuthorizedEmail";
constexpr std::string_view kDeveloperAccount = "DeveloperAccount";

// Validation refuses anything shorter: such a hash is too weak to identify a key.
constexpr std::size_t kMinTokenHashBytes = 10;

bool is_email_record(const Node& n, std::string_view email) {
    return is_kind(n, kAuthorizedEmail) && property_is(n, "email", email);
}

// Matches a developer account on a public field (user id, device id).
bool is_account_with(const Node& n, std::string_view property, std::string_view value) {
    return is_kind(n, kDeveloperAccount) && property_is(n, property, value);
}

bool is_account_with_token(const Node& n, std::string_view token_hash) {
    if (!is_kind(n, kDeveloperAccount)) return false;
    auto stored = n.properties.read("token_hash");
    return stored && constant_time_equal(*stored, token_hash);
}

std::string removed_count_result(std::size_t removed) {
    JsonWriter w;
    w.begin_object().key("removed_count").uint64(removed).member("status", "success").end_object();
    return w.take();
}

// Candidates from the index for a record of `type` whose `property` reads `value`.
std::span<const std::uint32_t> slots_with(const GraphArena& arena, std::string_view type, IndexedProperty property,
                                          std::string_view value) {
    return arena.index().with(type, property, value);
}

// Read hold: collect every match among the index's candidates; separate write
// hold: remove them. (The interpreter lock, held for the whole call, lets
// nothing run between the two holds; the keys are versioned all the same, so
// a key whose slot had been freed or reused would be skipped, still counted.)
template <class Pred>
std::string revoke_matching(std::string_view type, IndexedProperty property, std::string_view value, Pred&& pred) {
    std::vector<NodeKey> keys;
    {
        auto arena = read_arena();
        keys = find_all_at(*arena, slots_with(*arena, type, property, value), pred);
    }
    if (!keys.empty()) {
        auto arena = write_arena();
        for (NodeKey k : keys) arena->remove_node(k);
    }
    return removed_count_result(keys.size());
}

// --- authorized e-mail addresses --------------------------------------------

struct EmailArgs {
    std::string_view email;
};

PyObject* authorize_email(const EmailArgs& args) {
    std::string_view email = args.email;
    NodeKey key;
    {
        auto arena = write_arena();
        key = create_record(*arena, new_record(std::nullopt, MarkerStamp::Zero), {{"node_type", kAuthorizedEmail}, {"email", email}});
    }
    JsonWriter w;
    w.begin_object()
        .member("email", email)
        .member("msg", "Email natively authorized in Graph DB.")
        .member("node_key", key_text(key))
        .member("status", "success")
        .end_object();
    return to_py_str(w.str());
}

constexpr auto kAuthorizeEmail = declare(8, "authorize_email", authorize_email, ZELK_ARG(EmailArgs, email));

PyObject* is_email_authorized(const EmailArgs& args) {
    std::string_view email = args.email;
    bool found;
    {
        auto arena = read_arena();
        found = find_first_at(*arena, slots_with(*arena, kAuthorizedEmail, IndexedProperty::Email, email),
                              [&](const Node& n) { return is_email_record(n, email); })
                    .has_value();
    }
    return py_bool(found);
}

constexpr auto kIsEmailAuthorized = declare(9, "is_email_authorized", is_email_authorized, ZELK_ARG(EmailArgs, email));

PyObject* revoke_authorized_email(const EmailArgs& args) {
    std::string_view email = args.email;
    std::string out = revoke_matching(kAuthorizedEmail, IndexedProperty::Email, email,
                                      [&](const Node& n) { return is_email_record(n, email); });
    return to_py_str(out);
}

constexpr auto kRevokeAuthorizedEmail =
    declare(17, "revoke_authorized_email", revoke_authorized_email, ZELK_ARG(EmailArgs, email));

// --- developer accounts and device keys -------------------------------------

struct ProvisionArgs {
    std::string_view google_uid;
    std::string_view team_id;
    std::string_view token_hash;
    std::string_view device_id;
    std::string_view device_name;
};

PyObject* provision_api_key(const ProvisionArgs& args) {
    std::string_view google_uid = args.google_uid;
    std::string_view team_id = args.team_id;
    std::string_view token_hash = args.token_hash;
    std::string_view device_id = args.device_id;
    std::string_view device_name = args.device_name;
    NodeKey key;
    {
        auto arena = write_arena();
        key = create_record(*arena, new_record(std::nullopt, MarkerStamp::Zero),
                            {{"node_type", kDeveloperAccount},
                             {"google_uid", google_uid},
                             {"team_id", team_id},
                             {"token_hash", token_hash},
                             {"device_id", device_id},
                             {"device_name", device_name}});
    }
    // The token hash and the device name are deliberately not echoed.
    JsonWriter w;
    w.begin_object()
        .member("device_id", device_id)
        .member("google_uid", google_uid)
        .member("msg", "Key provisioned in Graph DB natively.")
        .member("node_key", key_text(key))
        .member("status", "success")
        .member("team_id", team_id)
        .end_object();
    return to_py_str(w.str());
}

constexpr auto kProvisionApiKey =
    declare(7, "provision_api_key", provision_api_key, ZELK_ARG(ProvisionArgs, google_uid),
            ZELK_ARG(ProvisionArgs, team_id), ZELK_ARG(ProvisionArgs, token_hash), ZELK_ARG(ProvisionArgs, device_id),
            ZELK_ARG(ProvisionArgs, device_name));

struct TokenArgs {
    std::string_view token_hash;
};

PyObject* validate_developer_token(const TokenArgs& args) {
    std::string_view token_hash = args.token_hash;
    if (token_hash.size() < kMinTokenHashBytes) throw value_error("Invalid token hash provided.");
    std::optional<std::string> out;
    {
        auto arena = read_arena();
        auto key = find_first_at(*arena, slots_with(*arena, kDeveloperAccount, IndexedProperty::TokenHash, token_hash),
                                 [&](const Node& n) { return is_account_with_token(n, token_hash); });
        if (key) {
            const CompactMap& p = arena->get_node(*key)->properties;
            JsonWriter w;
            w.begin_object()
                .member("developer_id", p.read("google_uid").value_or("unknown_uid"))
                .member("status", "success")
                .member("team_id", p.read("team_id").value_or("unknown_team"))
                .end_object();
            out = w.take();
        }
    }
    if (!out) throw value_error("Token hash not found in Graph DB.");
    return to_py_str(*out);
}

constexpr auto kValidateDeveloperToken =
    declare(6, "validate_developer_token", validate_developer_token, ZELK_ARG(TokenArgs, token_hash));

struct DeviceInfoArgs {
    std::string_view token_hash;
    std::string_view hostname;
    std::string_view ide_name;
};

PyObject* update_device_info(const DeviceInfoArgs& args) {
    std::string_view token_hash = args.token_hash;
    std::string_view hostname = args.hostname;
    std::string_view ide_name = args.ide_name;
    std::optional<NodeKey> key;
    {
        auto arena = read_arena();
        key = find_first_at(*arena, slots_with(*arena, kDeveloperAccount, IndexedProperty::TokenHash, token_hash),
                            [&](const Node& n) { return is_account_with_token(n, token_hash); });
    }
    if (!key) throw value_error("Token hash not found.");
    {
        auto arena = write_arena();
        // Nothing runs between the two holds (the interpreter lock is held
        // throughout); the versioned key would reach only the record that
        // was found even if something did.
        if (arena->get_node(*key)) {
            const GraphArena::PropertyWrite writes[] = {{*key, "hostname", hostname}, {*key, "ide_name", ide_name}};
            arena->write_properties(writes, kRecordActor);  // both or neither
        }
    }
    JsonWriter w;
    w.begin_object().member("msg", "Device info updated").member("status", "success").end_object();
    return to_py_str(w.str());
}

constexpr auto kUpdateDeviceInfo =
    declare(20, "update_device_info", update_device_info, ZELK_ARG(DeviceInfoArgs, token_hash),
            ZELK_ARG(DeviceInfoArgs, hostname), ZELK_ARG(DeviceInfoArgs, ide_name));

struct DeviceIdArgs {
    std::string_view device_id;
};

PyObject* revoke_device_key(const DeviceIdArgs& args) {
    std::string_view device_id = args.device_id;
    std::string out = revoke_matching(kDeveloperAccount, IndexedProperty::DeviceId, device_id,
                                      [&](const Node& n) { return is_account_with(n, "device_id", device_id); });
    return to_py_str(out);
}

constexpr auto kRevokeDeviceKey =
    declare(19, "revoke_device_key", revoke_device_key, ZELK_ARG(DeviceIdArgs, device_id));

struct UidArgs {
    std::string_view google_uid;
};

PyObject* revoke_developer_account(const UidArgs& args) {
    std::string_view google_uid = args.google_uid;
    std::string out = revoke_matching(kDeveloperAccount, IndexedProperty::GoogleUid, google_uid,
                                      [&](const Node& n) { return is_account_with(n, "google_uid", google_uid); });
    return to_py_str(out);
}

constexpr auto kRevokeDeveloperAccount =
    declare(16, "revoke_developer_account", revoke_developer_account, ZELK_ARG(UidArgs, google_uid));

// --- roster -----------------------------------------------------------------

PyObject* get_roster(PyObject*, PyObject*) {
    return run_guarded([]() -> PyObject* {
        std::string emails;
        std::string accounts;
        {
            auto arena = read_arena();
            JsonWriter ew;
            JsonWriter aw;
            ew.begin_array();
            aw.begin_array();
            const SecondaryIndex& index = arena->index();
            arena->for_each_at_either(index.of_type(kAuthorizedEmail), index.of_type(kDeveloperAccount),
                                      [&](NodeKey, const Node& n) {
                auto type = n.properties.read("node_type");
                if (!type) return;
                if (*type == kAuthorizedEmail) {
                    if (auto email = n.properties.read("email")) ew.string(*email);
                } else if (*type == kDeveloperAccount) {
                    // Every member but the token hash; absent ones are empty.
                    const CompactMap& p = n.properties;
                    aw.begin_object();
                    for (std::string_view member :
                         {"device_id", "device_name", "google_uid", "hostname", "ide_name", "team_id"})
                        aw.member(member, p.read(member).value_or(""));
                    aw.end_object();
                }
            });
            ew.end_array();
            aw.end_array();
            emails = ew.take();
            accounts = aw.take();
        }
        JsonWriter w(emails.size() + accounts.size() + 64);
        w.begin_object()
            .key("authorized_emails")
            .raw(emails)
            .key("developer_accounts")
            .raw(accounts)
            .member("status", "success")
            .end_object();
        return to_py_str(w.str());
    });
}

constexpr auto kGetRoster = declare_without_arguments(15, "get_roster", get_roster);

const ExportedFunction kRegistryFunctions[] = {
    exported<kValidateDeveloperToken>(),
    exported<kProvisionApiKey>(),
    exported<kAuthorizeEmail>(),
    exported<kIsEmailAuthorized>(),
    exported<kGetRoster>(),
    exported<kRevokeDeveloperAccount>(),
    exported<kRevokeAuthorizedEmail>(),
    exported<kRevokeDeviceKey>(),
    exported<kUpdateDeviceInfo>(),
};

}  // namespace

std::span<const ExportedFunction> registry_functions() { return kRegistryFunctions; }

}  // namespace zelk_ffi
