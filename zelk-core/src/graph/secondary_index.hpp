#pragma once
// Secondary index of the node table: node type -> slots, and (node type,
// property, value) -> slots for the few properties record look-ups filter on.
//
// Every entry is keyed by the value a read of the property yields (the value
// written last), and lists slot indices in ascending order, so a listing
// driven by the index visits nodes in the same order as a scan of the table.
// Nodes without a "node_type" value are not indexed at all.
//
// The index is only ever changed by GraphArena, around each mutation of the
// node table, so it cannot drift from the nodes it describes.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>
#include <absl/hash/hash.h>
#include <absl/strings/string_view.h>

#include "graph/node.hpp"

namespace zelk_core {

// The properties that have (node type, property, value) entries.
enum class IndexedProperty : std::uint8_t { DeveloperId, TokenHash, DeviceId, GoogleUid, Email, Uuid };

inline constexpr std::array<std::string_view, 6> kIndexedPropertyNames = {
    "developer_id", "token_hash", "device_id", "google_uid", "email", "uuid"};

constexpr std::string_view property_name(IndexedProperty p) {
    return kIndexedPropertyNames[static_cast<std::size_t>(p)];
}

// The keys the index reads of a node, "node_type" first: resolved once for
// a pass over many nodes (valid while no map gains a key no map held).
struct IndexedKeys {
    std::array<CompactMap::ResolvedKey, 1 + kIndexedPropertyNames.size()> keys;
    static IndexedKeys resolve() noexcept;
};

// What the index records about one node: its type and the indexed values,
// as views into the node's property map (valid while that map lives). Taking
// them allocates nothing, so a removal cannot fail.
struct IndexedValues {
    std::optional<std::string_view> type;
    std::array<std::optional<std::string_view>, kIndexedPropertyNames.size()> values;
    bool operator==(const IndexedValues&) const = default;

    static IndexedValues of(const Node& n) noexcept { return of(n.properties); }
    static IndexedValues of(const CompactMap& properties) noexcept { return of(properties, IndexedKeys::resolve()); }
    // Every key in one walk of the map.
    static IndexedValues of(const CompactMap& properties, const IndexedKeys& keys) noexcept;
};

class SecondaryIndex {
public:
    // Ascending slot indices. Most value entries (token hashes, e-mail
    // addresses, uuids) name a single node, so a few slots live inline.
    using SlotList = absl::InlinedVector<std::uint32_t, 4>;

    // Every change is all-or-nothing: add and update either complete or
    // leave the index as it was (a failed allocation is undone); remove
    // allocates nothing and cannot fail.
    void add(std::uint32_t slot, const Node& n) { add(slot, IndexedValues::of(n)); }
    void remove(std::uint32_t slot, const Node& n) noexcept { remove(slot, IndexedValues::of(n)); }
    void add(std::uint32_t slot, const IndexedValues& v);
    void remove(std::uint32_t slot, const IndexedValues& v) noexcept;
    // Moves `slot` from the entries of `before` to those of `after`, touching
    // only the entries that differ.
    void update(std::uint32_t slot, const IndexedValues& before, const IndexedValues& after);
    void clear() { types_.clear(); }

    // Slots of the nodes whose type reads `type`, ascending.
    std::span<const std::uint32_t> of_type(std::string_view type) const;
    // Slots of the nodes of `type` whose property `p` reads `value`, ascending.
    std::span<const std::uint32_t> with(std::string_view type, IndexedProperty p, std::string_view value) const;

    // Number of (slot, entry) pairs held: for tests and memory accounting.
    std::size_t entry_count() const;

private:
    // A value entry is keyed by one byte naming the property, then the value.
    struct ValueKey {
        IndexedProperty prop;
        std::string_view value;
    };
    static ValueKey split(const std::string& k) {
        return ValueKey{static_cast<IndexedProperty>(static_cast<unsigned char>(k[0])), std::string_view(k).substr(1)};
    }
    struct ValueHash {
        using is_transparent = void;
        std::size_t operator()(const ValueKey& k) const {
            return absl::HashOf(static_cast<std::uint8_t>(k.prop), absl::string_view(k.value.data(), k.value.size()));
        }
        std::size_t operator()(const std::string& k) const { return (*this)(split(k)); }
    };
    struct ValueEq {
        using is_transparent = void;
        static bool same(const ValueKey& a, const ValueKey& b) { return a.prop == b.prop && a.value == b.value; }
        bool operator()(const std::string& a, const std::string& b) const { return a == b; }
        bool operator()(const std::string& a, const ValueKey& b) const { return same(split(a), b); }
        bool operator()(const ValueKey& a, const std::string& b) const { return same(a, split(b)); }
        bool operator()(const ValueKey& a, const ValueKey& b) const { return same(a, b); }
    };

    struct TypeEntry {
        SlotList slots;
        absl::flat_hash_map<std::string, SlotList, ValueHash, ValueEq> values;
    };

    static void insert_slot(SlotList& list, std::uint32_t slot);
    static void erase_slot(SlotList& list, std::uint32_t slot) noexcept;
    static void add_value(TypeEntry& entry, std::size_t prop, std::string_view value, std::uint32_t slot);
    static void remove_value(TypeEntry& entry, std::size_t prop, std::string_view value, std::uint32_t slot) noexcept;
    void add_values(TypeEntry& entry, std::uint32_t slot, const IndexedValues& before, const IndexedValues& after);

    absl::flat_hash_map<std::string, TypeEntry> types_;
};

}  // namespace zelk_core
