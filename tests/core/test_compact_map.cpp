#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "check.hpp"
#include "persistence/snapshot_binary.hpp"
#include "persistence/snapshot_json.hpp"
#include "property_map/compact_map.hpp"
#include "whole_json.hpp"

using namespace zelk_core;

namespace {

// Keys and values chosen to meet every encoding path: interned and inline
// texts (one key longer than any interned text), the key whose values are
// interned, empty texts, bytes above 0x7F, and lengths that need two-byte
// varints.
const std::vector<std::string>& key_pool() {
    static const std::vector<std::string> keys = {
        "node_type", "developer_id", "goal_text", "", "a", "zz", "k\xC3\xA9y", std::string(200, 'L'), "payload"};
    return keys;
}

const std::vector<std::string>& value_pool() {
    static const std::vector<std::string> values = {
        "ProjectGoal", "Rule", "", "x", "y", "second \"quoted\"\n", "v\xE2\x82\xAC", std::string(70, 'w'),
        std::string(300, 'q'), "Rule "};
    return values;
}

// Every read the compact map offers agrees with the full map.
void check_same(const CompactMap& c, const PropertyMap& full) {
    CHECK(c.to_full() == full);
    CHECK_EQ(c.key_count(), full.entries.size());
    std::vector<std::string_view> want_keys;
    for (const auto& e : full.entries) want_keys.push_back(e.first);
    CHECK(c.keys() == want_keys);
    for (const auto& k : key_pool()) {
        CHECK(c.read(k) == full.read(k));
        CHECK(c.read(CompactMap::resolve(k)) == full.read(k));  // the key looked up once for many maps
        CHECK(c.read_all(k) == full.read_all(k));
    }
    // All keys in one walk, absent and repeated keys among them, agree with
    // the reads one at a time.
    std::vector<CompactMap::ResolvedKey> several;
    for (const auto& k : key_pool()) several.push_back(CompactMap::resolve(k));
    several.push_back(CompactMap::resolve("absent key"));
    several.push_back(CompactMap::resolve(key_pool().front()));
    std::vector<std::optional<std::string_view>> got(several.size(), std::string_view("stale"));
    c.read_several(several, got.data());
    for (std::size_t i = 0; i < several.size(); ++i) CHECK(got[i] == full.read(several[i].text));
    // Interned keys only: the walk that compares ids.
    std::erase_if(several, [](const CompactMap::ResolvedKey& k) { return !k.id && !k.never_written; });
    CHECK(several.size() >= 4);
    std::fill(got.begin(), got.end(), std::string_view("stale"));
    c.read_several(several, got.data());
    for (std::size_t i = 0; i < several.size(); ++i) CHECK(got[i] == full.read(several[i].text));
    CHECK(!c.read("absent key").has_value());
    CHECK(!c.read(CompactMap::resolve("absent key")).has_value());
    CHECK(c.read_all("absent key").empty());
}

// A remove of `keys` under `clock`, as a snapshot can bring.
MapOp remove_op(VClock clock, std::vector<std::string> keys) {
    MapOp op;
    op.kind = MapOp::Kind::Rm;
    op.clock = std::move(clock);
    op.keys = std::move(keys);
    return op;
}

VClock clock_of(std::initializer_list<VClock::Pair> pairs) {
    VClock c;
    for (auto [a, n] : pairs) c.apply(Dot{a, n});
    return c;
}

// The map survives both snapshot encoders: what the compact form streams
// decodes to the full map it stands for.
void check_snapshots(const CompactMap& c, const PropertyMap& full) {
    GraphArena a;
    Node n;
    n.id = 5;
    n.properties = c;
    a.insert_node(std::move(n));
    std::string error;
    auto bytes = encode_binary_snapshot(a);
    auto back = decode_binary_snapshot(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), error);
    CHECK(back.has_value());
    if (back) CHECK(back->get_node(NodeKey{{1, 1}})->properties.to_full() == full);

    bool deferred = !full.deferred.empty();
    for (const auto& e : full.entries) deferred = deferred || !e.second.val.deferred.empty();
    auto text = arena_to_json(a, error);
    CHECK_EQ(text.has_value(), !deferred);
    if (!text) return;
    auto from_json = decode_json_snapshot(*text, error);
    CHECK(from_json.has_value());
    if (from_json) CHECK(from_json->get_node(NodeKey{{1, 1}})->properties.to_full() == full);
}

}  // namespace

TEST(compact_map_agrees_with_full_map_under_random_writes) {
    std::mt19937_64 rng(20261212);
    const auto& keys = key_pool();
    const auto& values = value_pool();
    for (int round = 0; round < 300; ++round) {
        PropertyMap full;
        CompactMap c;
        // Most rounds write as one actor (the compact form throughout); some
        // mix in a second actor part way, which moves the map to full form.
        bool mixed = round % 4 == 3;
        Actor actor = round % 3 == 0 ? 1 : 1700000000000ull + static_cast<Actor>(round);
        int steps = 1 + static_cast<int>(rng() % 40);
        for (int i = 0; i < steps; ++i) {
            const std::string& k = keys[rng() % keys.size()];
            // Few distinct values per key, so values are often re-added.
            const std::string& v = values[rng() % (1 + rng() % values.size())];
            Actor a = (mixed && rng() % 5 == 0) ? 99 : actor;
            full.write(k, v, a);
            c.write(k, v, a);
            check_same(c, full);
            if (rng() % 8 == 0) {
                // Round trips and copies keep the map, and later writes agree.
                CompactMap again = CompactMap::from_full(c.to_full());
                CHECK(again == c);
                c = again;
                CompactMap copy(c);
                check_same(copy, full);
            }
        }
        if (round % 10 == 0) check_snapshots(c, full);
    }
}

TEST(compact_map_from_maps_with_removes_and_deferred_tables) {
    std::mt19937_64 rng(7);
    const auto& keys = key_pool();
    const auto& values = value_pool();
    for (int round = 0; round < 200; ++round) {
        PropertyMap full;
        int steps = 1 + static_cast<int>(rng() % 12);
        for (int i = 0; i < steps; ++i)
            full.write(keys[rng() % keys.size()], values[rng() % 4], round % 5 == 0 && i % 3 == 0 ? 2 : 1);
        // A remove the map has seen (it may leave the map compactable again),
        // or one from the future (it stays deferred at map or set level).
        Counter seen = 1 + rng() % static_cast<Counter>(steps);
        std::vector<std::string> gone = {keys[rng() % keys.size()]};
        switch (round % 4) {
            case 0: full.apply(remove_op(clock_of({{1, seen}}), gone)); break;
            case 1: full.apply(remove_op(clock_of({{1, seen + 50}}), gone)); break;
            case 2: full.apply(remove_op(clock_of({{1, seen}, {9, 4}}), gone)); break;
            default:
                if (!full.entries.empty()) full.entries[0].second.val.deferred.push_back({clock_of({{9, 4}}), {"x"}});
                break;
        }
        CompactMap c = CompactMap::from_full(full);
        check_same(c, full);
        if (round % 5 == 0) check_snapshots(c, full);
        for (int i = 0; i < 6; ++i) {
            const std::string& k = keys[rng() % keys.size()];
            const std::string& v = values[rng() % values.size()];
            full.write(k, v, 1);
            c.write(k, v, 1);
            check_same(c, full);
        }
    }
}

TEST(compact_map_edges_of_the_form) {
    // The empty map, and a clock without keys.
    CompactMap empty;
    check_same(empty, PropertyMap{});
    check_snapshots(empty, PropertyMap{});
    PropertyMap clock_only;
    clock_only.clock = clock_of({{4, 9}});
    CompactMap c = CompactMap::from_full(clock_only);
    CHECK(c.full() == nullptr);
    check_same(c, clock_only);
    check_snapshots(c, clock_only);
    c.write("k", "v", 4);
    clock_only.write("k", "v", 4);
    check_same(c, clock_only);

    // Counters at the top of their range: the next write goes through the
    // full map, whatever that makes of it.
    PropertyMap top;
    top.write("k", "v", 3);
    top.clock = clock_of({{3, std::numeric_limits<Counter>::max() - 1}});
    CompactMap t = CompactMap::from_full(top);
    for (int i = 0; i < 3; ++i) {
        top.write("k", i == 0 ? "w" : "z", 3);
        t.write("k", i == 0 ? "w" : "z", 3);
        check_same(t, top);
    }

    // One dot adding two members (only a snapshot can hold that): equal
    // counters, so the larger bytes are the latest.
    PropertyMap twins;
    twins.clock = clock_of({{1, 1}});
    Entry e;
    e.clock = clock_of({{1, 1}});
    e.val.clock = e.clock;
    e.val.entries = {{"b", clock_of({{1, 1}})}, {"a", clock_of({{1, 1}})}};
    twins.entries.emplace_back("k", e);
    CompactMap tw = CompactMap::from_full(twins);
    CHECK(tw.full() == nullptr);
    check_same(tw, twins);
    CHECK(tw.read("k") == std::optional<std::string_view>("b"));
}
