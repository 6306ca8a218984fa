/*
 * Applies adds and removes to an observed-remove set in which each member carries the clock of the
 * dots that added it. An add records its dot on each listed member and on the set clock, then
 * replays deferred removes. A remove clears the dots it has seen, and when it has seen dots the
 * set has not, it keeps its members under its clock until those adds arrive. reset_remove does the
 * same forgetting across the clock, the members and the deferred removes.
 */
#include "property_map/orswot.hpp"

#include <algorithm>

namespace zelk_core {

namespace {
// Keeps a sorted, duplicate-free set of strings in a vector.
void insert_sorted(std::vector<std::string>& set, const std::string& s) {
    auto it = std::lower_bound(set.begin(), set.end(), s);
    if (it == set.end() || *it != s) set.insert(it, s);
}
}  // namespace

void add_deferred(Orswot::Deferred& deferred, const VClock& rm, const std::vector<std::string>& members) {
    // Removes with equal clocks share one slot, and their members merge sorted and unique.
    auto slot = std::find_if(deferred.begin(), deferred.end(), [&](const auto& d) { return d.first == rm; });
    if (slot == deferred.end()) {
        deferred.push_back({rm, {}});
        slot = deferred.end() - 1;
    }
    for (const auto& m : members) insert_sorted(slot->second, m);
}

const VClock* Orswot::find(std::string_view member) const {
    for (const auto& e : entries)
        if (e.first == member) return &e.second;
    return nullptr;
}

void Orswot::apply(const OrswotOp& op) {
    if (op.kind == OrswotOp::Kind::Add) {
        // A dot the set clock covers was applied before, so skipping it makes an add idempotent.
        if (clock.get(op.dot.actor) >= op.dot.counter) return;  // already seen
        for (const auto& m : op.members) {
            auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first == m; });
            if (it == entries.end()) {
                entries.push_back({m, VClock{}});
                it = entries.end() - 1;
            }
            it->second.apply(op.dot);
        }
        clock.apply(op.dot);
        deferred_step();
    } else {
        std::vector<std::string> set;
        for (const auto& m : op.members) insert_sorted(set, m);
        remove_step(set, op.clock);
    }
}

void Orswot::remove_step(const std::vector<std::string>& members, const VClock& rm) {
    for (const auto& m : members) {
        auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first == m; });
        if (it == entries.end()) continue;
        it->second.reset_remove(rm);
        // A member whose adding dots were all seen by rm disappears.
        if (it->second.empty()) entries.erase(it);
    }
    auto order = clock.compare(rm);
    if (order == ClockOrder::Less || order == ClockOrder::Concurrent) add_deferred(deferred, rm, members);
}

void Orswot::deferred_step() {
    // Swapped out because remove_step may defer a remove that is still pending again.
    Deferred pending;
    pending.swap(deferred);
    for (const auto& [rm, members] : pending) remove_step(members, rm);
}

void Orswot::reset_remove(const VClock& rm) {
    clock.reset_remove(rm);
    for (auto& e : entries) e.second.reset_remove(rm);
    std::erase_if(entries, [](const auto& e) { return e.second.empty(); });
    Deferred kept;
    for (auto& [c, members] : deferred) {
        VClock reduced = c;
        reduced.reset_remove(rm);
        // Deferred clocks that reduce to empty are dropped, and ones that become equal merge into
        // one slot.
        if (!reduced.empty()) add_deferred(kept, reduced, members);
    }
    deferred.swap(kept);
}

}  // namespace zelk_core
