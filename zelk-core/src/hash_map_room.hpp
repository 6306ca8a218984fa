#pragma once
// Abseil's hash tables grow in place: when the allocation for a bigger table
// fails, the table is left pointing at its old storage with its new size and
// cannot be used again. Every change to the graph and its indexes must leave
// them as they were when an allocation fails, so an insert that may grow a
// table first moves the elements to a bigger table made whole on its own,
// and only then inserts, which then cannot allocate.

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <utility>

namespace zelk_core {

// After this returns, one insert into `m` does not allocate for the table.
// Throws (leaving `m` as it was) when the bigger table cannot be allocated.
template <class Map>
void make_room_for_one(Map& m) {
    // The table only reallocates on an insert when it is small (one probe
    // group, 16 slots) or more than 25/32 full; otherwise it reuses the
    // space of erased elements in place.
    constexpr std::size_t kGroupWidth = 16;
    const std::size_t capacity = m.capacity();
    if (capacity > kGroupWidth && (m.size() + 1) * 32 <= capacity * 25) return;
    // Constructed with its capacity or not at all: a throwing constructor
    // leaves no half-made table behind.
    Map bigger(std::max<std::size_t>(2 * (m.size() + 1), 2 * kGroupWidth));
    // Moving the elements over allocates nothing: each node handle holds
    // its element, and `bigger` has room for all of them.
    for (auto it = m.begin(); it != m.end();) {
        auto next = std::next(it);
        bigger.insert(m.extract(it));
        it = next;
    }
    m.swap(bigger);
}

}  // namespace zelk_core
