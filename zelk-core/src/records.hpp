#pragma once
// The record conventions every typed record kind shares: how a record node is
// created, how records are found, and how one is deleted by its key text.
// Every kind reuses these; none has its own copy.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "graph/arena.hpp"

namespace zelk_core {

inline constexpr Actor kRecordActor = 1;

// Wall-clock readings, UTC. A clock before the epoch is a fatal error.
std::uint64_t now_millis();
std::uint64_t now_nanos();

struct PropertyWrite {
    std::string_view key;
    std::string_view value;
};

// Whether a new record's `marker` carries its creation time or stays 0.
enum class MarkerStamp { CreationTime, Zero };

// A record node: the given fields, then one property write per entry with
// actor 1, in order.
Node build_record(Node base, std::span<const PropertyWrite> props);
inline Node build_record(Node base, std::initializer_list<PropertyWrite> props) {
    return build_record(std::move(base), std::span<const PropertyWrite>(props.begin(), props.size()));
}

// The property a typed record holds its kind's name under.
inline constexpr std::string_view kNodeTypeProperty = "node_type";

// A node that holds `kind` under kNodeTypeProperty.
inline bool is_kind(const Node& n, std::string_view kind) {
    auto t = n.properties.read(kNodeTypeProperty);
    return t && *t == kind;
}

// A node whose property `key` reads exactly `value`.
inline bool property_is(const Node& n, std::string_view key, std::string_view value) {
    auto v = n.properties.read(key);
    return v && *v == value;
}

namespace detail {
// The key of slot `i` when it holds a live node for which `pred` holds.
template <class Pred>
std::optional<NodeKey> match_at(const GraphArena& arena, std::uint32_t i, Pred& pred) {
    const auto& table = arena.nodes.slots();
    if (i >= table.size() || !table[i].value || !pred(*table[i].value)) return std::nullopt;
    NodeKey k;
    k.idx = i;
    k.version = table[i].version;
    return k;
}
}  // namespace detail

// The first live node, in slot order, for which `pred` holds.
template <class Pred>
std::optional<NodeKey> find_first(const GraphArena& arena, Pred&& pred) {
    const auto slots = static_cast<std::uint32_t>(arena.nodes.slots().size());
    for (std::uint32_t i = 1; i < slots; ++i)
        if (auto k = detail::match_at(arena, i, pred)) return k;
    return std::nullopt;
}

// The key of every live node, in slot order, for which `pred` holds.
template <class Pred>
std::vector<NodeKey> find_all(const GraphArena& arena, Pred&& pred) {
    std::vector<NodeKey> keys;
    arena.for_each_node([&](NodeKey k, const Node& n) {
        if (pred(n)) keys.push_back(k);
    });
    return keys;
}

// The first live node at `slots` (ascending, as the secondary index lists
// them) for which `pred` holds. Index look-ups narrow the candidates; `pred`
// is still the whole test, so answers are those of find_first.
template <class Pred>
std::optional<NodeKey> find_first_at(const GraphArena& arena, std::span<const std::uint32_t> slots, Pred&& pred) {
    for (std::uint32_t i : slots)
        if (auto k = detail::match_at(arena, i, pred)) return k;
    return std::nullopt;
}

// Every live node at `slots` (ascending) for which `pred` holds, in slot order.
template <class Pred>
std::vector<NodeKey> find_all_at(const GraphArena& arena, std::span<const std::uint32_t> slots, Pred&& pred) {
    std::vector<NodeKey> keys;
    arena.for_each_at(slots, [&](NodeKey k, const Node& n) {
        if (pred(n)) keys.push_back(k);
    });
    return keys;
}

// The workspace rule shared by rules, traversal and knowledge items: a node
// without a workspace or in "GLOBAL" is visible everywhere, and the argument
// "GLOBAL" sees every node.
inline bool workspace_visible(const OptionalName& node_ws, const std::optional<std::string_view>& arg) {
    if (!node_ws || *node_ws == "GLOBAL") return true;
    return arg && (*arg == *node_ws || *arg == "GLOBAL");
}

}  // namespace zelk_core
