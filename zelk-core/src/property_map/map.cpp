/*
 * Implements the property map as key entries sorted by bytes, each an entry clock plus an Orswot
 * of values, under one map clock. A write takes the map clock, derives a fresh dot, builds an Up
 * op through update and applies it. apply and key_remove_step are the only steps that change
 * entries, and after every add deferred_step replays removes that were waiting for it.
 */
#include "property_map/map.hpp"

#include <algorithm>

namespace zelk_core {

// The dot is folded into the copied clock before the move, so the context's clock already covers
// the add it carries.
AddCtx ReadCtx::derive_add_ctx(Actor actor) && {
    Dot dot = add_clock.inc(actor);
    add_clock.apply(dot);
    return AddCtx{std::move(add_clock), dot};
}

OrswotOp orswot_add(const AddCtx& ctx, std::string member) {
    OrswotOp op;
    op.kind = OrswotOp::Kind::Add;
    op.dot = ctx.dot;
    op.members.push_back(std::move(member));
    return op;
}

// Only the largest counter of each clock counts, whatever its actor: "a" with {x:3} and "b" with
// {y:3} tie on 3, and "b" wins by its larger bytes.
bool member_newer(std::string_view a, const VClock& ca, std::string_view b, const VClock& cb) {
    Counter na = ca.max_counter(), nb = cb.max_counter();
    if (na != nb) return na > nb;
    return a > b;
}

namespace {
template <class Entries>
auto key_position(Entries& entries, std::string_view key) {
    return std::lower_bound(entries.begin(), entries.end(), key,
                            [](const auto& e, std::string_view k) { return std::string_view(e.first) < k; });
}
}  // namespace

const Entry* PropertyMap::find(std::string_view key) const {
    auto it = key_position(entries, key);
    return (it != entries.end() && it->first == key) ? &it->second : nullptr;
}

ReadCtx PropertyMap::get(std::string_view key) const {
    ReadCtx ctx{clock, VClock{}, std::nullopt};
    if (const Entry* e = find(key)) {
        ctx.rm_clock = e->clock;
        ctx.val = e->val;
    }
    return ctx;
}

MapOp PropertyMap::update(std::string key, const AddCtx& ctx,
                          const std::function<OrswotOp(const Orswot&, const AddCtx&)>& f) const {
    MapOp op;
    op.kind = MapOp::Kind::Up;
    op.dot = ctx.dot;
    const Entry* e = find(key);
    op.op = e ? f(e->val, ctx) : f(Orswot{}, ctx);
    op.key = std::move(key);
    return op;
}

void PropertyMap::apply(const MapOp& op) {
    if (op.kind == MapOp::Kind::Rm) {
        key_remove_step(op.keys, op.clock);
        return;
    }
    // A dot the map clock already covers is dropped, so the same op applied twice changes nothing.
    if (clock.get(op.dot.actor) >= op.dot.counter) return;  // already seen
    auto it = key_position(entries, op.key);
    if (it == entries.end() || it->first != op.key) it = entries.insert(it, {op.key, Entry{}});
    it->second.clock.apply(op.dot);
    it->second.val.apply(op.op);
    clock.apply(op.dot);
    // Runs after the clock has grown, since a deferred remove may now cover the dots it was
    // waiting for.
    deferred_step();
}

void PropertyMap::key_remove_step(const std::vector<std::string>& keys, const VClock& rm) {
    for (const auto& k : keys) {
        auto it = key_position(entries, k);
        if (it == entries.end() || it->first != k) continue;
        it->second.clock.reset_remove(rm);
        // An entry whose clock rm fully covers is erased with its set; otherwise only the dots rm
        // has seen leave the set.
        if (it->second.clock.empty())
            entries.erase(it);
        else
            it->second.val.reset_remove(rm);
    }
    // When rm has seen dots this map has not, it is kept, even for keys not present yet, so that
    // those adds are removed once they arrive.
    auto order = clock.compare(rm);
    if (order == ClockOrder::Less || order == ClockOrder::Concurrent) add_deferred(deferred, rm, keys);
}

void PropertyMap::deferred_step() {
    if (deferred.empty()) return;
    Deferred pending;
    // Swapped out first, because key_remove_step may push removes that are still pending back onto
    // deferred.
    pending.swap(deferred);
    for (const auto& [rm, keys] : pending) key_remove_step(keys, rm);
}

void PropertyMap::write(std::string_view key, std::string_view value, Actor actor) {
    AddCtx ctx = read_ctx().derive_add_ctx(actor);
    MapOp op = update(std::string(key), ctx, [&](const Orswot&, const AddCtx& c) { return orswot_add(c, std::string(value)); });
    apply(op);
}

std::optional<std::string_view> PropertyMap::read(std::string_view key) const {
    const Entry* e = find(key);
    if (!e || e->val.entries.empty()) return std::nullopt;
    const auto* best = &e->val.entries.front();
    for (const auto& m : e->val.entries)
        if (member_newer(m.first, m.second, best->first, best->second)) best = &m;
    return std::string_view(best->first);
}

std::vector<std::string_view> PropertyMap::read_all(std::string_view key) const {
    std::vector<std::string_view> out;
    const Entry* e = find(key);
    if (!e) return out;
    std::vector<const std::pair<std::string, VClock>*> members;
    members.reserve(e->val.entries.size());
    for (const auto& m : e->val.entries) members.push_back(&m);
    std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
        return member_newer(b->first, b->second, a->first, a->second);
    });
    for (const auto* m : members) out.push_back(m->first);
    return out;
}

}  // namespace zelk_core
