#pragma once
// The access registry: authorized e-mail addresses, developer accounts with
// one record per device key, and the roster that lists both.
//
// Token hashes are secrets: they are compared in constant time for their
// length and never appear in any answer.

#include <string>
#include <string_view>

#include "graph/arena.hpp"
#include "memory.hpp"
#include "operations/arguments.hpp"

namespace zelk_core {

// --- authorized e-mail addresses ---

struct EmailArgs {
    std::string_view email;
};
std::string authorize_email(Memory& memory, const EmailArgs& args);
bool is_email_authorized(const GraphArena& graph, const EmailArgs& args);
std::string revoke_authorized_email(Memory& memory, const EmailArgs& args);

// --- developer accounts and device keys ---

struct ProvisionArgs {
    std::string_view google_uid;
    std::string_view team_id;
    std::string_view token_hash;
    std::string_view device_id;
    std::string_view device_name;
};
std::string provision_api_key(Memory& memory, const ProvisionArgs& args);

struct TokenArgs {
    std::string_view token_hash;
};
// Refuses a hash too short to identify a key. Part of taking the argument:
// callers check before any hold, so nothing is read for such a hash.
void check_token_hash(const TokenArgs& args);
// Refuses a hash no account holds; the length was checked before.
std::string validate_developer_token(const GraphArena& graph, const TokenArgs& args);

struct DeviceInfoArgs {
    std::string_view token_hash;
    std::string_view hostname;
    std::string_view ide_name;
};
// Refuses a hash no account holds.
FixedAnswer update_device_info(Memory& memory, const DeviceInfoArgs& args);

struct DeviceIdArgs {
    std::string_view device_id;
};
std::string revoke_device_key(Memory& memory, const DeviceIdArgs& args);

struct UidArgs {
    std::string_view google_uid;
};
std::string revoke_developer_account(Memory& memory, const UidArgs& args);

// --- roster ---

std::string get_roster(const GraphArena& graph);

}  // namespace zelk_core
