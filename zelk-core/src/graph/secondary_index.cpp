#include "graph/secondary_index.hpp"

#include <algorithm>

#include "hash_map_room.hpp"

namespace zelk_core {

namespace {
// The hash maps take their own string view type for heterogeneous look-ups.
absl::string_view lookup(std::string_view s) { return absl::string_view(s.data(), s.size()); }
}  // namespace

IndexedKeys IndexedKeys::resolve() noexcept {
    IndexedKeys k;
    k.keys[0] = CompactMap::resolve("node_type");
    for (std::size_t i = 0; i < kIndexedPropertyNames.size(); ++i)
        k.keys[i + 1] = CompactMap::resolve(kIndexedPropertyNames[i]);
    return k;
}

IndexedValues IndexedValues::of(const CompactMap& properties, const IndexedKeys& keys) noexcept {
    std::array<std::optional<std::string_view>, 1 + kIndexedPropertyNames.size()> got;
    properties.read_several(keys.keys, got.data());
    IndexedValues v;
    v.type = got[0];
    if (!v.type) return v;  // an untyped node is not indexed: no values either
    for (std::size_t i = 0; i < kIndexedPropertyNames.size(); ++i) v.values[i] = got[i + 1];
    return v;
}

void SecondaryIndex::insert_slot(SlotList& list, std::uint32_t slot) {
    // New nodes usually take the highest slot, so appending is the common case.
    if (list.empty() || list.back() < slot) {
        list.push_back(slot);
        return;
    }
    auto it = std::lower_bound(list.begin(), list.end(), slot);
    if (it != list.end() && *it == slot) return;
    list.insert(it, slot);
}

void SecondaryIndex::erase_slot(SlotList& list, std::uint32_t slot) noexcept {
    if (!list.empty() && list.back() == slot) {
        list.pop_back();
        return;
    }
    auto it = std::lower_bound(list.begin(), list.end(), slot);
    if (it != list.end() && *it == slot) list.erase(it);
}

void SecondaryIndex::add_value(TypeEntry& entry, std::size_t prop, std::string_view value, std::uint32_t slot) {
    ValueKey key{static_cast<IndexedProperty>(prop), value};
    auto it = entry.values.find(key);
    if (it == entry.values.end()) {
        make_room_for_one(entry.values);
        std::string stored;
        stored.reserve(1 + value.size());
        stored += static_cast<char>(prop);
        stored += value;
        it = entry.values.try_emplace(std::move(stored)).first;
    }
    insert_slot(it->second, slot);
}

void SecondaryIndex::remove_value(TypeEntry& entry, std::size_t prop, std::string_view value,
                                  std::uint32_t slot) noexcept {
    auto it = entry.values.find(ValueKey{static_cast<IndexedProperty>(prop), value});
    if (it == entry.values.end()) return;
    erase_slot(it->second, slot);
    if (it->second.empty()) entry.values.erase(it);
}

void SecondaryIndex::add(std::uint32_t slot, const IndexedValues& v) {
    if (!v.type) return;
    auto type_it = types_.find(lookup(*v.type));
    if (type_it == types_.end()) {
        make_room_for_one(types_);
        type_it = types_.try_emplace(std::string(*v.type)).first;
    }
    try {
        TypeEntry& entry = type_it->second;
        insert_slot(entry.slots, slot);
        for (std::size_t i = 0; i < v.values.size(); ++i)
            if (v.values[i]) add_value(entry, i, *v.values[i], slot);
    } catch (...) {
        remove(slot, v);  // takes out whatever was added, and an entry left empty
        throw;
    }
}

void SecondaryIndex::remove(std::uint32_t slot, const IndexedValues& v) noexcept {
    if (!v.type) return;
    auto type_it = types_.find(lookup(*v.type));
    if (type_it == types_.end()) return;
    TypeEntry& entry = type_it->second;
    erase_slot(entry.slots, slot);
    for (std::size_t i = 0; i < v.values.size(); ++i)
        if (v.values[i]) remove_value(entry, i, *v.values[i], slot);
    // Entries that list nothing are dropped, so the index holds only what
    // live nodes need.
    if (entry.slots.empty() && entry.values.empty()) types_.erase(type_it);
}

// Adds `slot` under each value of `after` that differs from `before`; a
// failure takes those back out before it is passed on.
void SecondaryIndex::add_values(TypeEntry& entry, std::uint32_t slot, const IndexedValues& before,
                                const IndexedValues& after) {
    std::size_t i = 0;
    try {
        for (; i < after.values.size(); ++i)
            if (after.values[i] && before.values[i] != after.values[i]) add_value(entry, i, *after.values[i], slot);
    } catch (...) {
        for (std::size_t j = 0; j <= i && j < after.values.size(); ++j)
            if (after.values[j] && before.values[j] != after.values[j])
                remove_value(entry, j, *after.values[j], slot);
        throw;
    }
}

void SecondaryIndex::update(std::uint32_t slot, const IndexedValues& before, const IndexedValues& after) {
    if (before.type != after.type) {
        add(slot, after);  // all or nothing; the removal below cannot fail
        remove(slot, before);
        return;
    }
    if (!after.type || before.values == after.values) return;
    // Same type: the type entry keeps this slot and only value entries move.
    // The new entries are made first, so that a failure leaves the old ones.
    auto type_it = types_.find(lookup(*after.type));
    if (type_it == types_.end()) return;
    TypeEntry& entry = type_it->second;
    add_values(entry, slot, before, after);
    for (std::size_t i = 0; i < before.values.size(); ++i)
        if (before.values[i] && before.values[i] != after.values[i]) remove_value(entry, i, *before.values[i], slot);
}

std::span<const std::uint32_t> SecondaryIndex::of_type(std::string_view type) const {
    auto it = types_.find(lookup(type));
    if (it == types_.end()) return {};
    return {it->second.slots.data(), it->second.slots.size()};
}

std::span<const std::uint32_t> SecondaryIndex::with(std::string_view type, IndexedProperty p,
                                                    std::string_view value) const {
    if (types_.empty()) return {};  // spares hashing the type: a new graph's look-ups are all misses
    auto type_it = types_.find(lookup(type));
    if (type_it == types_.end()) return {};
    const auto& values = type_it->second.values;
    auto it = values.find(ValueKey{p, value});
    if (it == values.end()) return {};
    return {it->second.data(), it->second.size()};
}

std::size_t SecondaryIndex::entry_count() const {
    std::size_t n = 0;
    for (const auto& [type, entry] : types_) {
        n += entry.slots.size();
        for (const auto& [key, slots] : entry.values) n += slots.size();
    }
    return n;
}

}  // namespace zelk_core
