// A record's property map built in one go must be the map its writes, one
// after another, would have made: same contents, clocks and snapshot bytes,
// and texts interned in the same order.

#include <string>
#include <vector>

#include "arena_records.hpp"
#include "check.hpp"
#include "graph/arena.hpp"
#include "persistence/snapshot_binary.hpp"
#include "property_map/compact_map.hpp"
#include "property_map/intern.hpp"
#include "records.hpp"

using namespace zelk_core;

namespace {

using Writes = std::vector<CompactMap::Write>;

// Encodes the map as the properties of node 9 in a fresh arena; equal bytes show the two maps
// stream alike, including the ids their texts were interned under.
std::vector<unsigned char> snapshot_of(const CompactMap& m) {
    GraphArena a;
    Node n;
    n.id = 9;
    n.properties = m;
    a.insert_node(std::move(n));
    return encode_binary_snapshot(a);
}

// Builds the map once with from_writes and once with write calls from kRecordActor, then compares
// contents, key order, clock size and snapshot bytes.
bool same_as_one_by_one(const Writes& writes) {
    CompactMap one_by_one;
    for (const auto& w : writes) one_by_one.write(w.key, w.value, kRecordActor);
    const CompactMap at_once = CompactMap::from_writes(kRecordActor, writes);
    bool same = at_once.to_full() == one_by_one.to_full() && at_once.keys() == one_by_one.keys() &&
                at_once.clock_size() == one_by_one.clock_size() && snapshot_of(at_once) == snapshot_of(one_by_one);
    // With a single clock entry the map keeps one actor and counter, and those must match too.
    if (same && one_by_one.clock_size() == 1)
        same = at_once.actor() == one_by_one.actor() && at_once.counter() == one_by_one.counter();
    return same;
}

}  // namespace

TEST(create_record_map_matches_writes_one_by_one) {
    const std::string long_key(200, 'L');  // too long to intern: stored inline
    const std::string long_value(300, 'q');
    // The cases cover no writes, interned and inline keys, empty texts, bytes above 0x7F, eight
    // keys in reverse byte order and then a ninth, and repeated keys with changed or equal values.
    const std::vector<Writes> cases = {
        {},
        {{"payload", "x"}},
        {{"payload", long_value}, {"developer_id", "dev1"}},
        {{"node_type", "ProactiveInsight"}, {"developer_id", "d"}, {"insight_json", "{}"}},
        {{"zz", ""}, {"a", "v\xE2\x82\xAC"}, {"k\xC3\xA9y", "1"}, {long_key, "2"}, {"", "empty key"}},
        {{"h", "1"}, {"g", "2"}, {"f", "3"}, {"e", "4"}, {"d", "5"}, {"c", "6"}, {"b", "7"}, {"a", "8"}},
        {{"h", "1"}, {"g", "2"}, {"f", "3"}, {"e", "4"}, {"d", "5"}, {"c", "6"}, {"b", "7"}, {"a", "8"}, {"i", "9"}},
        {{"payload", "first"}, {"payload", "second"}},  // a repeated key
        {{"k", "same"}, {"j", "x"}, {"k", "same"}},
    };
    for (const auto& writes : cases) CHECK(same_as_one_by_one(writes));
}

// zz is written before aa, so a build that interned texts in sorted order would give aa the
// smaller id.
TEST(create_record_interns_texts_in_write_order) {
    // keys nothing else uses, written out of byte order
    const CompactMap m =
        CompactMap::from_writes(kRecordActor, Writes{{"zz-create-record-order", "v"}, {"aa-create-record-order", "w"}});
    auto later = property_texts().find("aa-create-record-order");
    auto earlier = property_texts().find("zz-create-record-order");
    CHECK(later.has_value() && earlier.has_value());
    if (later && earlier) CHECK(*earlier < *later);
    CHECK(m.read("aa-create-record-order") == std::optional<std::string_view>("w"));
}

TEST(create_record_fills_a_fresh_node) {
    GraphArena a;
    // Two writes from kRecordActor into an empty node bring the counter to 2.
    NodeKey k = create_record(a, Node{}, {{"payload", "p"}, {"developer_id", "dev"}});
    CompactMap want;
    want.write("payload", "p", kRecordActor);
    want.write("developer_id", "dev", kRecordActor);
    CHECK(a.get_node(k)->properties.to_full() == want.to_full());
    CHECK_EQ(a.get_node(k)->properties.counter(), 2u);

    // a node that already holds properties takes the writes one by one
    Node base;
    // The old value's write comes first, so the new writes continue the existing clock.
    base.properties.write("payload", "old", kRecordActor);
    NodeKey k2 = create_record(a, std::move(base), {{"payload", "new"}, {"x", "y"}});
    want = CompactMap();
    want.write("payload", "old", kRecordActor);
    want.write("payload", "new", kRecordActor);
    want.write("x", "y", kRecordActor);
    CHECK(a.get_node(k2)->properties.to_full() == want.to_full());
}
