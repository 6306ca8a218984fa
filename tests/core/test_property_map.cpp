/*
 * Tests the vector clock, the add-wins set and the property map built on them. Each write by an
 * actor draws one new dot, which is recorded in the map clock, the key's clock and the value's
 * clock. A remove affects only what its clock witnessed. A remove whose clock is ahead of the
 * local state waits in deferred until the adds it saw arrive. Applying an operation twice leaves
 * the state unchanged.
 */
#include "check.hpp"
#include "property_map/map.hpp"

using namespace zelk_core;

namespace {
// One dot per pair, so {{1,2},{2,1}} yields actor 1 at 2 and actor 2 at 1.
VClock clock_of(std::initializer_list<VClock::Pair> pairs) {
    VClock c;
    for (auto [a, n] : pairs) c.apply(Dot{a, n});
    return c;
}
}  // namespace

// a dominates b because actor 1 has 2 ≥ 1 and actor 2 has 1 ≥ 0; clocks naming different actors
// are concurrent.
TEST(vclock_compare_and_reset) {
    VClock a = clock_of({{1, 2}, {2, 1}});
    VClock b = clock_of({{1, 1}});
    CHECK(a.compare(b) == ClockOrder::Greater);
    CHECK(b.compare(a) == ClockOrder::Less);
    CHECK(a.compare(a) == ClockOrder::Equal);
    CHECK(clock_of({{1, 1}}).compare(clock_of({{2, 1}})) == ClockOrder::Concurrent);
    a.apply(Dot{1, 1});  // never lowers
    CHECK_EQ(a.get(1), 2u);
    // Worked case: {1:2, 2:1} reset against {1:2, 3:9} leaves {2:1}. Actor 1 is covered, and actor
    // 3 never appeared in a.
    a.reset_remove(clock_of({{1, 2}, {3, 9}}));
    CHECK_EQ(a, clock_of({{2, 1}}));
}

// Two writes by actor 1 draw dots 1 and 2: node_type carries dot 1, uuid dot 2, and the map clock
// ends at {1:2}.
TEST(writes_carry_one_dot_each) {
    PropertyMap m;
    m.write("node_type", "DeploymentMarker", 1);
    m.write("uuid", "a", 1);
    CHECK_EQ(m.clock, clock_of({{1, 2}}));
    const Entry* t = m.find("node_type");
    CHECK(t && t->clock == clock_of({{1, 1}}) && t->val.clock == clock_of({{1, 1}}));
    CHECK(t && *t->val.find("DeploymentMarker") == clock_of({{1, 1}}));
    const Entry* u = m.find("uuid");
    CHECK(u && u->clock == clock_of({{1, 2}}) && *u->val.find("a") == clock_of({{1, 2}}));
}

// Rewriting an equal value refreshes that member's clock to the newer dot instead of adding a
// second member.
TEST(same_value_twice_keeps_one_member_with_later_dot) {
    PropertyMap m;
    m.write("k", "v", 1);
    m.write("k", "v", 1);
    CHECK_EQ(m.clock, clock_of({{1, 2}}));
    const Entry* e = m.find("k");
    CHECK(e && e->val.entries.size() == 1 && *e->val.find("v") == clock_of({{1, 2}}));
}

// read_all lists values oldest first, and read gives the last of them.
TEST(reads_are_latest_write_first) {
    PropertyMap m;
    m.write("k", "zeta", 1);
    m.write("k", "alpha", 1);
    CHECK(m.read("k") == std::optional<std::string_view>("alpha"));
    auto all = m.read_all("k");
    CHECK(all.size() == 2 && all[0] == "zeta" && all[1] == "alpha");
    m.write("k", "zeta", 1);  // re-adding makes it the latest again
    CHECK(m.read("k") == std::optional<std::string_view>("zeta"));
    CHECK(!m.read("missing"));
    CHECK(m.read_all("missing").empty());
}

// The map clock joins both actors, while each key's clock holds only the dots of its own writes.
TEST(second_actor_joins_clock) {
    PropertyMap m;
    const Actor id = 1700000000000ull;
    m.write("semantic_insight", "{}", id);
    m.write("node_type", "Note", id);
    m.write("extra", "x", 1);
    CHECK_EQ(m.clock, clock_of({{1, 1}, {id, 2}}));
    CHECK_EQ(m.find("extra")->clock, clock_of({{1, 1}}));
}

// The op is built from a context derived from the read context for actor 1, so a second apply has
// nothing new to add.
TEST(repeated_up_is_ignored) {
    PropertyMap m;
    AddCtx ctx = m.read_ctx().derive_add_ctx(1);
    MapOp op = m.update("k", ctx, [](const Orswot&, const AddCtx& c) { return orswot_add(c, "v"); });
    m.apply(op);
    PropertyMap before = m;
    m.apply(op);
    CHECK(m == before);
}

TEST(orswot_remove_and_deferred) {
    Orswot s;
    OrswotOp add;
    add.dot = Dot{1, 1};
    add.members = {"a"};
    s.apply(add);
    add.dot = Dot{1, 2};
    add.members = {"b"};
    s.apply(add);
    // A remove that witnessed only the first add drops "a" and keeps "b".
    OrswotOp rm;
    rm.kind = OrswotOp::Kind::Rm;
    // This clock covers dot (1,1) of "a" but not dot (1,2) of "b".
    rm.clock = clock_of({{1, 1}});
    rm.members = {"a"};
    s.apply(rm);
    CHECK(!s.find("a") && s.find("b"));
    CHECK(s.deferred.empty());
    // A remove from the future is deferred until the add it saw arrives.
    rm.clock = clock_of({{1, 3}});
    rm.members = {"c"};
    s.apply(rm);
    CHECK(s.deferred.size() == 1);
    add.dot = Dot{1, 3};
    add.members = {"c"};
    // Dot (1,3) brings the set up to the deferred remove's clock, so the remove takes effect and
    // "c" is absent.
    s.apply(add);
    CHECK(!s.find("c"));
    CHECK(s.deferred.empty());
}

TEST(map_key_remove_and_deferred) {
    PropertyMap m;
    m.write("a", "1", 1);
    m.write("b", "2", 1);
    MapOp rm;
    rm.kind = MapOp::Kind::Rm;
    // Covers only the write of "a" (dot 1); "b" was written with dot 2.
    rm.clock = clock_of({{1, 1}});
    rm.keys = {"a"};
    m.apply(rm);
    CHECK(!m.find("a") && m.find("b"));
    // Ahead of the map: deferred, then applied when the map catches up.
    rm.clock = clock_of({{1, 3}});
    rm.keys = {"c"};
    m.apply(rm);
    CHECK(m.deferred.size() == 1);
    // This write draws dot 3, which catches the map up to {1:3} and releases the deferred remove.
    m.write("c", "3", 1);
    CHECK(!m.find("c"));
    CHECK(m.deferred.empty());
}

TEST(partial_key_remove_resets_the_set) {
    PropertyMap m;
    m.write("k", "old", 1);
    m.write("k", "new", 1);
    MapOp rm;
    rm.kind = MapOp::Kind::Rm;
    rm.clock = clock_of({{1, 1}});
    rm.keys = {"k"};
    // Only "old" (dot 1) was witnessed, so the key survives with "new" alone.
    m.apply(rm);
    const Entry* e = m.find("k");
    CHECK(e && !e->val.find("old") && e->val.find("new"));
}
