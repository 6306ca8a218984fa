// The access registry: authorized e-mail addresses, developer accounts with
// one record per device key, and the roster that lists both.

#include "call.hpp"
#include "declare.hpp"
#include "exports.hpp"
#include "operation_call.hpp"
#include "operations/registry.hpp"

namespace zelk_ffi {

using namespace zelk_core;

namespace {

// EmailArgs is shared by authorize_email, is_email_authorized and revoke_authorized_email. All
// three take the address under the keyword email.
constexpr auto kAuthorizeEmail = declare(8, "authorize_email", authorize_email, ZELK_ARG(EmailArgs, email))
        .with_doc(R"doc(Adds an address (byte for byte; duplicates allowed).

Answer: `{"email":…,"msg":"Email natively authorized in Graph DB.","node_key":…,"status":"success"}`)doc");
constexpr auto kIsEmailAuthorized = declare(9, "is_email_authorized", is_email_authorized, ZELK_ARG(EmailArgs, email))
        .with_doc(R"doc(Whether the exact address is on the list.

Answer: `bool`)doc");
constexpr auto kRevokeAuthorizedEmail =
    declare(17, "revoke_authorized_email", revoke_authorized_email, ZELK_ARG(EmailArgs, email))
        .with_doc(R"doc(Removes every entry of the address.

Answer: `{"removed_count":n,"status":"success"}`)doc");

// All five ProvisionArgs fields are required. The token_hash recorded here is what
// validate_developer_token and update_device_info later look up.
constexpr auto kProvisionApiKey =
    declare(7, "provision_api_key", provision_api_key, ZELK_ARG(ProvisionArgs, google_uid),
            ZELK_ARG(ProvisionArgs, team_id), ZELK_ARG(ProvisionArgs, token_hash), ZELK_ARG(ProvisionArgs, device_id),
            ZELK_ARG(ProvisionArgs, device_name))
        .with_doc(R"doc(Records a device key by the hash of the key (the key itself never reaches the module).

Answer: `{"device_id","google_uid","msg":"Key provisioned in Graph DB natively.","node_key","status","team_id"}`)doc");
// The length rule is part of taking the argument: a short hash is refused
// before any hold, as a conversion error is.
PyObject* validate_token_body(SharedMemory& memory, const TokenArgs& args) {
    // Runs before call_operation takes any hold. A refusal thrown here therefore unwinds through
    // no WriteGuard and cannot poison the lock.
    check_token_hash(args);
    // The first parameter of validate_developer_token decides the hold. The answer is turned into
    // a Python object only after that hold is released.
    return call_operation(memory, validate_developer_token, args);
}
// declare is given the wrapper, not the core operation, so the length check runs first on every
// call.
constexpr auto kValidateDeveloperToken =
    declare(6, "validate_developer_token", validate_token_body, ZELK_ARG(TokenArgs, token_hash))
        .with_doc(R"doc(Resolves a hash to its developer and team.

Answer: `{"developer_id","status":"success","team_id"}`; `ValueError` "Invalid token hash provided." (under 10 bytes) or "Token hash not found in Graph DB.")doc");
// Looks the device up by token_hash. revoke_device_key uses device_id and revoke_developer_account
// uses google_uid.
constexpr auto kUpdateDeviceInfo =
    declare(20, "update_device_info", update_device_info, ZELK_ARG(DeviceInfoArgs, token_hash),
            ZELK_ARG(DeviceInfoArgs, hostname), ZELK_ARG(DeviceInfoArgs, ide_name))
        .with_doc(R"doc(Records the device's host and IDE.

Answer: `{"msg":"Device info updated","status":"success"}`; `ValueError("Token hash not found.")`)doc");
// Keyed by DeviceIdArgs alone, so every key recorded with that device_id is affected.
constexpr auto kRevokeDeviceKey =
    declare(19, "revoke_device_key", revoke_device_key, ZELK_ARG(DeviceIdArgs, device_id))
        .with_doc(R"doc(Removes the device's keys.

Answer: `{"removed_count":n,"status":"success"}`)doc");
// Keyed by UidArgs, the google_uid given when a key is provisioned.
constexpr auto kRevokeDeveloperAccount =
    declare(16, "revoke_developer_account", revoke_developer_account, ZELK_ARG(UidArgs, google_uid))
        .with_doc(R"doc(Removes every key of a developer.

Answer: `{"removed_count":n,"status":"success"}`)doc");

// Because it takes const GraphArena&, call_operation reads the roster under a GraphRead hold only.
std::string roster(const GraphArena& graph, const NoArguments&) { return zelk_core::get_roster(graph); }

// Goes through call_without_arguments, like fetch_graph_metrics, so a closed memory is refused
// before the read.
constexpr auto kGetRoster = declare_without_arguments(15, "get_roster", call_without_arguments<roster>)
        .with_doc(R"doc(Every authorized address and every device key's details (never the hash).

Answer: `{"authorized_emails":[…],"developer_accounts":[{"device_id","device_name","google_uid","hostname","ide_name","team_id"}],"status":"success"}`)doc");

// Lists all nine constants declared above.
const ExportedFunction kRegistryFunctions[] = {
    exported<kValidateDeveloperToken>(), exported<kProvisionApiKey>(),
    exported<kAuthorizeEmail>(),         exported<kIsEmailAuthorized>(),
    exported<kGetRoster>(),              exported<kRevokeDeveloperAccount>(),
    exported<kRevokeAuthorizedEmail>(),  exported<kRevokeDeviceKey>(),
    exported<kUpdateDeviceInfo>(),
};

}  // namespace

// A span over the static table, valid for the module's lifetime.
std::span<const ExportedFunction> registry_functions() { return kRegistryFunctions; }

}  // namespace zelk_ffi
