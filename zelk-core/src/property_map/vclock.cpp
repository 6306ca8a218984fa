/*
 * Implements the version-vector operations over a vector of (actor, counter) pairs kept sorted by
 * actor, found by binary search; an absent actor reads as counter 0, and apply inserts in sorted
 * position and never stores a zero, so equal clocks hold equal vectors.
 */
#include "property_map/vclock.hpp"

#include <algorithm>

namespace zelk_core {

namespace {
auto find_actor(const std::vector<VClock::Pair>& dots, Actor actor) {
    return std::lower_bound(dots.begin(), dots.end(), actor,
                            [](const VClock::Pair& p, Actor a) { return p.first < a; });
}
}  // namespace

Counter VClock::get(Actor actor) const {
    auto it = find_actor(dots_, actor);
    return (it != dots_.end() && it->first == actor) ? it->second : 0;
}

void VClock::apply(Dot d) {
    auto it = std::lower_bound(dots_.begin(), dots_.end(), d.actor,
                               [](const Pair& p, Actor a) { return p.first < a; });
    if (it != dots_.end() && it->first == d.actor) {
        // Keeps the larger counter: holding 5, a dot of 3 leaves 5.
        if (it->second < d.counter) it->second = d.counter;
    } else if (d.counter > 0) {
        dots_.insert(it, {d.actor, d.counter});
    }
}

ClockOrder VClock::compare(const VClock& other) const {
    if (*this == other) return ClockOrder::Equal;
    bool geq = std::all_of(other.dots_.begin(), other.dots_.end(),
                           [&](const Pair& p) { return get(p.first) >= p.second; });
    // Greater when this covers every entry of `other`: {a:2,b:1} against {a:1}.
    if (geq) return ClockOrder::Greater;
    bool leq = std::all_of(dots_.begin(), dots_.end(),
                           [&](const Pair& p) { return other.get(p.first) >= p.second; });
    if (leq) return ClockOrder::Less;
    // Neither covers the other: {a:2} against {b:1}.
    return ClockOrder::Concurrent;
}

void VClock::reset_remove(const VClock& other) {
    // Keeps only entries `other` has not reached: {a:3,b:2} minus {a:3} leaves {b:2}.
    std::erase_if(dots_, [&](const Pair& p) { return other.get(p.first) >= p.second; });
}

Counter VClock::max_counter() const {
    Counter best = 0;
    for (const auto& p : dots_) best = std::max(best, p.second);
    return best;
}

}  // namespace zelk_core
