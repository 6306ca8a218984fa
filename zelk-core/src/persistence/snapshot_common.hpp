#pragma once
// What both snapshot decoders share: text validation, and the rules that turn
// decoded parts into a well-formed arena whatever order or repetition the input
// used (a snapshot file is input like any other).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "graph/arena.hpp"

namespace zelk_core {

// A decoded table may hold at most this many slots (indices 0 .. 2^32 - 3), so
// that the next insert can still be given an index.
inline constexpr std::uint64_t kMaxDecodedSlots = 4294967294ull;

inline constexpr std::string_view kFirstSlotNotEmpty = "first slot not empty";
inline constexpr std::string_view kTooManySlots = "too many slots";
inline constexpr std::string_view kInconsistentOccupation = "inconsistent occupation in Slot";

// True when `s` is well-formed UTF-8 (no overlong forms, no surrogates, nothing
// above U+10FFFF).
bool valid_utf8(std::string_view s);

// A clock from (actor, counter) pairs in any order: an actor given twice keeps
// its highest counter, and zero counters are dropped, as applying each pair as
// a dot would.
VClock clock_from_pairs(std::vector<VClock::Pair> pairs);

// A set's members, one entry per member: a repeated member keeps the clock
// given last, in the place it was given last.
void dedupe_members(Orswot::Entries& entries);

// A map's keys in ascending byte order, one entry per key (the last given).
void normalise_entries(PropertyMap::Entries& entries);

// A deferred-remove table: each slot's names sorted and unique, one slot per
// clock (the last given).
void normalise_deferred(std::vector<std::pair<VClock, std::vector<std::string>>>& deferred);

// A key read inside an edge always looks live: odd version, and version 1 for
// the index that is never issued.
inline SlotKey normalise_edge_key(std::uint32_t idx, std::uint32_t version) {
    SlotKey k;
    k.idx = idx;
    k.version = idx == 0xFFFFFFFFu ? 1u : (version | 1u);
    return k;
}

// A slot is occupied exactly when its version is odd.
template <class Slot>
bool consistent_slot(const Slot& s) {
    return s.value.has_value() == ((s.version & 1u) != 0);
}

// The decoded slots of one table as a table: slot 0 must be free; its version
// is reset, and the free chain and live count are rebuilt from the slots.
template <class T, class Key>
std::optional<SlotMap<T, Key>> assemble_table(std::vector<typename SlotMap<T, Key>::Slot> slots,
                                              std::string& error) {
    if (slots.empty() || slots[0].value) {
        error = kFirstSlotNotEmpty;
        return std::nullopt;
    }
    if (slots.size() > kMaxDecodedSlots) {
        error = kTooManySlots;
        return std::nullopt;
    }
    return SlotMap<T, Key>::from_slots(std::move(slots));
}


}  // namespace zelk_core
