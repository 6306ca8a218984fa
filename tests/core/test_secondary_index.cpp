/*
 * Checks the arena's secondary index against a scan of the node table: each node with a node_type
 * is listed under its type, and for each indexed property it holds, under its type, that property
 * and the property's value. A seeded random walk of inserts, removes, property writes, writes
 * through stale keys, marker writes and rebuilds compares the index with the scan after every
 * step. Fixed cases cover a value entry moving on rewrite, a type change carrying the value
 * entries along, lists kept in slot order after slot reuse, and a rebuild after the table is
 * filled without the index.
 */
#include <cstdint>
#include <map>
#include <random>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "arena_records.hpp"
#include "check.hpp"
#include "records.hpp"

using namespace zelk_core;

namespace {

// node_type is sometimes written with a name from kValues, and other keys with a type name, so
// neither list alone covers the strings that reach the index.
const std::vector<std::string> kTypes = {"Rule", "ProjectGoal", "DeveloperAccount"};
const std::vector<std::string> kValues = {"d1", "d2", "SYSTEM", ""};
// Written at random: the type, every indexed property, and one that is not.
const std::vector<std::string> kKeys = {"node_type",  "developer_id", "token_hash", "device_id",
                                        "google_uid", "email",        "uuid",       "rule_text"};

// Types and values are drawn from both lists, so the checks cover every key
// the index could hold.
std::vector<std::string> universe() {
    std::vector<std::string> all = kTypes;
    all.insert(all.end(), kValues.begin(), kValues.end());
    return all;
}

std::vector<std::uint32_t> as_vector(std::span<const std::uint32_t> s) { return {s.begin(), s.end()}; }

// What a scan of the table says each look-up must answer.
struct Expected {
    // The index lists are compared with ==, so they must hold the slot indexes in the order this
    // scan visits nodes, not just the same set.
    std::map<std::string, std::vector<std::uint32_t>> by_type;
    std::map<std::tuple<std::string, std::size_t, std::string>, std::vector<std::uint32_t>> by_value;
    // One entry per typed node plus one per indexed property it carries; matching entry_count
    // shows the index keeps nothing for removed or untyped nodes.
    std::size_t entries = 0;
};

Expected scan(const GraphArena& arena) {
    Expected e;
    arena.for_each_node([&](NodeKey k, const Node& n) {
        auto type = n.properties.read("node_type");
        if (!type) return;
        e.by_type[std::string(*type)].push_back(k.idx);
        ++e.entries;
        for (std::size_t p = 0; p < kIndexedPropertyNames.size(); ++p) {
            if (auto v = n.properties.read(kIndexedPropertyNames[p])) {
                e.by_value[{std::string(*type), p, std::string(*v)}].push_back(k.idx);
                ++e.entries;
            }
        }
    });
    return e;
}

// Every look-up over the universe of types and values equals the scan, and
// the index holds nothing else.
bool index_matches_scan(const GraphArena& arena) {
    Expected e = scan(arena);
    const SecondaryIndex& index = arena.index();
    // Keys missing from by_type and by_value are created empty by operator[], so a look-up that no
    // node matches must return an empty list.
    bool ok = index.entry_count() == e.entries;
    static const std::vector<std::string> all = universe();
    for (const auto& t : all) {
        ok = ok && as_vector(index.of_type(t)) == e.by_type[t];
        for (std::size_t p = 0; p < kIndexedPropertyNames.size(); ++p)
            for (const auto& v : all)
                ok = ok && as_vector(index.with(t, static_cast<IndexedProperty>(p), v)) == e.by_value[{t, p, v}];
    }
    return ok;
}

// A remove of `key` whose clock is ahead of the node's: later writes of the
// key with counters it covers are discarded as they arrive.
void defer_remove(Node& n, const std::string& key, Counter ahead) {
    // The remove is applied to the full map, which is then compacted again. With the node's
    // counter for kRecordActor at 2 and ahead at 3, the remove carries dot 5.
    PropertyMap m = n.properties.to_full();
    MapOp op;
    op.kind = MapOp::Kind::Rm;
    op.clock.apply(Dot{kRecordActor, m.clock.get(kRecordActor) + ahead});
    op.keys.push_back(key);
    m.apply(op);
    n.properties = CompactMap::from_full(std::move(m));
}

}  // namespace

TEST(secondary_index_follows_random_mutations) {
    std::mt19937 rng(20240611);
    auto pick = [&](const auto& v) -> const auto& { return v[std::uniform_int_distribution<std::size_t>(0, v.size() - 1)(rng)]; };
    auto chance = [&](int percent) { return std::uniform_int_distribution<int>(0, 99)(rng) < percent; };

    GraphArena arena;
    std::vector<NodeKey> live;
    std::vector<NodeKey> gone;  // stale keys: writes through them must do nothing
    int mismatches = 0;
    for (int step = 0; step < 4000; ++step) {
        int op = std::uniform_int_distribution<int>(0, 99)(rng);
        // Inserts also run whenever nothing is live, so the remove and write branches always have
        // a key to pick.
        if (op < 30 || live.empty()) {
            Node n;
            n.marker = step;
            // About 15% of nodes get no type and stay out of the index; 10% of the typed ones get
            // a name from kValues as their type.
            if (chance(85)) n.properties.write("node_type", chance(90) ? pick(kTypes) : pick(kValues), kRecordActor);
            int writes = std::uniform_int_distribution<int>(0, 4)(rng);
            for (int i = 0; i < writes; ++i) n.properties.write(pick(kKeys), pick(kValues), kRecordActor);
            if (chance(10)) defer_remove(n, pick(kKeys), 3);
            live.push_back(arena.insert_node(std::move(n)));
        } else if (op < 50) {
            std::size_t i = std::uniform_int_distribution<std::size_t>(0, live.size() - 1)(rng);
            CHECK(arena.remove_node(live[i]).has_value());
            gone.push_back(live[i]);
            live.erase(live.begin() + static_cast<std::ptrdiff_t>(i));
        } else if (op < 92) {
            // Small universes make rewrites of an older value common.
            CHECK(arena.write_property(pick(live), pick(kKeys), chance(70) ? pick(kValues) : pick(kTypes), kRecordActor));
        } else if (op < 96) {
            // A write through a removed key must fail and leave the index alone; a marker write
            // changes no indexed field.
            if (!gone.empty()) CHECK(!arena.write_property(pick(gone), "node_type", "Rule", kRecordActor));
            CHECK(arena.set_marker(pick(live), step));
        } else {
            // A full rebuild must reproduce the index that was kept up step by step.
            arena.rebuild_index();
        }
        // Mismatches are counted so all 4000 steps run and a single check reports them.
        if (!index_matches_scan(arena)) ++mismatches;
    }
    CHECK_EQ(mismatches, 0);
    CHECK(arena.node_count() > 0);
}

TEST(secondary_index_moves_a_node_when_its_latest_value_changes) {
    GraphArena arena;
    Node n;
    n.properties.write("node_type", "Rule", kRecordActor);
    n.properties.write("developer_id", "d1", kRecordActor);
    NodeKey k = arena.insert_node(std::move(n));
    const SecondaryIndex& index = arena.index();
    auto dev = [&](std::string_view type, std::string_view d) {
        return as_vector(index.with(type, IndexedProperty::DeveloperId, d));
    };
    const std::vector<std::uint32_t> here = {k.idx}, none = {};

    CHECK(arena.write_property(k, "developer_id", "d2", kRecordActor));
    CHECK(dev("Rule", "d1") == none && dev("Rule", "d2") == here);
    // The older value written again is the latest once more.
    CHECK(arena.write_property(k, "developer_id", "d1", kRecordActor));
    CHECK(dev("Rule", "d1") == here && dev("Rule", "d2") == none);
    // A new type carries every value entry along.
    CHECK(arena.write_property(k, "node_type", "ProjectGoal", kRecordActor));
    CHECK(as_vector(index.of_type("Rule")) == none && dev("Rule", "d1") == none);
    CHECK(as_vector(index.of_type("ProjectGoal")) == here && dev("ProjectGoal", "d1") == here);
    CHECK(arena.remove_node(k).has_value());
    // Removing the node takes away both its type entry and its value entry.
    CHECK_EQ(index.entry_count(), std::size_t{0});
}

// Slot 0 stays empty, so the six records take slots 1 to 6; odd i gets SYSTEM, which puts SYSTEM
// at 2, 4 and 6 and d at 1, 3 and 5.
TEST(secondary_index_lists_in_slot_order_after_slot_reuse) {
    GraphArena arena;
    std::vector<NodeKey> keys;
    for (int i = 0; i < 6; ++i)
        keys.push_back(create_record(arena, Node{}, {{"node_type", "Rule"}, {"developer_id", i % 2 ? "SYSTEM" : "d"}}));
    arena.remove_node(keys[1]);
    arena.remove_node(keys[4]);
    // Freed slots are reused last freed first: slot of keys[4], then keys[1].
    NodeKey a = create_record(arena, Node{}, {{"node_type", "Rule"}, {"developer_id", "d"}});
    NodeKey b = create_record(arena, Node{}, {{"node_type", "Rule"}, {"developer_id", "SYSTEM"}});
    CHECK_EQ(a.idx, keys[4].idx);
    CHECK_EQ(b.idx, keys[1].idx);
    const SecondaryIndex& index = arena.index();
    // a went into slot 5 before b went into slot 2, yet the type list is still in slot order.
    CHECK(as_vector(index.of_type("Rule")) == (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6}));

    auto visit = [&](std::string_view d) {
        std::vector<std::uint32_t> seen;
        // The two lists are walked together in slot order: d at 1, 3, 5 and SYSTEM at 2, 4, 6 give
        // 1 to 6.
        arena.for_each_at_either(index.with("Rule", IndexedProperty::DeveloperId, d),
                                 index.with("Rule", IndexedProperty::DeveloperId, "SYSTEM"),
                                 [&](NodeKey k, const Node&) { seen.push_back(k.idx); });
        return seen;
    };
    CHECK(visit("d") == (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6}));
    // The same list on both sides is visited once.
    CHECK(visit("SYSTEM") == (std::vector<std::uint32_t>{2, 4, 6}));
    // An empty list on one side leaves only the SYSTEM list.
    CHECK(visit("nobody") == (std::vector<std::uint32_t>{2, 4, 6}));
}

TEST(secondary_index_rebuild_after_direct_fill) {
    GraphArena source;
    create_record(source, Node{}, {{"node_type", "DeploymentMarker"}, {"uuid", "u-1"}});
    create_record(source, Node{}, {{"payload", "a log has no type"}});
    GraphArena copy;
    std::vector<NodeTable::Slot> slots;
    for (const auto& s : source.nodes.slots()) {
        NodeTable::Slot c;
        c.version = s.version;
        if (s.value) c.value.emplace(copy_of(*s.value));
        slots.push_back(std::move(c));
    }
    // from_slots fills the table without touching the index, so the look-up is empty until
    // rebuild_index runs.
    copy.nodes = NodeTable::from_slots(std::move(slots));
    CHECK(copy.index().with("DeploymentMarker", IndexedProperty::Uuid, "u-1").empty());
    copy.rebuild_index();
    CHECK(as_vector(copy.index().with("DeploymentMarker", IndexedProperty::Uuid, "u-1")) ==
          (std::vector<std::uint32_t>{1}));
    // Two entries: the marker's type and its uuid; the untyped node adds none.
    CHECK_EQ(copy.index().entry_count(), std::size_t{2});
}
