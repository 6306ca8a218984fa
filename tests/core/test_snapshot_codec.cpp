/*
 * Tests the two snapshot codecs of a GraphArena: the binary encoding with its hash trailer,
 * written whole or through a caller's buffer, and the JSON text form. Round trips are judged by
 * encoding both arenas to binary and comparing the bytes, so every encoded field, free slot and
 * version counts. Refusal tests feed truncated, bit-flipped and hand-built inputs and match the
 * error text by substring. Further tests show the decoders put clocks, members and keys into one
 * canonical form, and that the JSON embedding fast path agrees with the general reader.
 */
#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <string>

#include <xxhash.h>

#include "check.hpp"
#include "json/json_writer.hpp"
#include "persistence/snapshot_binary.hpp"
#include "persistence/snapshot_common.hpp"
#include "persistence/snapshot_json.hpp"
#include "whole_json.hpp"

using namespace zelk_core;

namespace {

// Binary output as a string, so it can be compared with == and passed to the decoders, which take
// text.
std::string as_text(const std::vector<unsigned char>& b) { return std::string(b.begin(), b.end()); }

// An arena with every kind of field: a full node, a free slot, a bare node,
// two actors, several members, and one edge.
GraphArena rich_arena(bool with_deferred) {
    // Slot 1 holds the full node, slot 2 is inserted and then freed, and slot 3 holds the bare
    // node; the edge table is set from raw slots, with slot 0 empty and slot 1 at version 1.
    GraphArena a;
    Node full;
    full.id = 1700000000123;
    full.workspace_id = "wörkspace";
    full.spatial = std::array<float, 2>{1.5f, -0.25f};
    full.marker = -42;
    full.embedding = std::make_unique<Embedding>();
    for (std::size_t i = 0; i < kEmbeddingDims; ++i) full.embedding->values[i] = 0.1f * static_cast<float>(i) - 3.0f;
    PropertyMap props;
    props.write("node_type", "Rule", 1);
    props.write("payload", "first", 77);
    props.write("payload", "second \"quoted\"\n", 1);
    // Deferred removes are added only with the flag, because the JSON writer refuses them; binary
    // tests pass true, the JSON round trip false.
    if (with_deferred) {
        VClock rm;
        rm.apply(Dot{9, 4});
        props.deferred.push_back({rm, {"gone"}});
        props.entries[0].second.val.deferred.push_back({rm, {"x", "y"}});
    }
    full.properties = CompactMap::from_full(std::move(props));
    a.insert_node(std::move(full));
    NodeKey freed = a.insert_node(Node{});
    Node bare;
    bare.id = 7;
    a.insert_node(std::move(bare));
    // Freeing slot 2 after slot 3 is taken leaves a free slot inside the table, and its reuse
    // after decoding shows that the free chain was kept.
    a.remove_node(freed);
    Edge e;
    e.source = NodeKey{{1, 1}};
    e.target = NodeKey{{3, 1}};
    e.edge_type = EdgeType::Trajectory;
    e.weight = 0.75f;
    std::vector<EdgeTable::Slot> edge_slots(2);
    edge_slots[1].version = 1;
    edge_slots[1].value = e;
    a.edges = EdgeTable::from_slots(std::move(edge_slots));
    return a;
}

bool same_arena(const GraphArena& a, const GraphArena& b) {
    // Comparing encodings compares every field the codec writes, free slots and versions included.
    return as_text(encode_binary_snapshot(a)) == as_text(encode_binary_snapshot(b));
}

}  // namespace

TEST(empty_arena_encodings) {
    GraphArena a;
    auto bin = encode_binary_snapshot(a);
    // These 26 bytes are the body; the 8-byte magic and the 8-byte hash of the body follow, for 42
    // bytes in all.
    const unsigned char want[26] = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    CHECK_EQ(bin.size(), 42u);
    CHECK(std::memcmp(bin.data(), want, 26) == 0);
    // The trailer, computed here with the library directly.
    CHECK(std::memcmp(bin.data() + 26, "ZELKXXH3", 8) == 0);
    std::uint64_t hash = XXH3_64bits(want, sizeof want);
    // The hash is stored low byte first, right after the magic at offset 34.
    for (std::size_t i = 0; i < 8; ++i) CHECK_EQ(bin[34 + i], static_cast<unsigned char>(hash >> (8 * i)));
    std::string error;
    std::string text = arena_to_json(a, error).value_or("");
    // Each table is written with its single empty slot 0 at version 0.
    CHECK_EQ(text,
             std::string(R"({"nodes":[{"value":null,"version":0}],"edges":[{"value":null,"version":0}]})"));
}

TEST(binary_round_trip_keeps_every_field_and_the_free_chain) {
    GraphArena a = rich_arena(true);
    auto bin = encode_binary_snapshot(a);
    // binary_snapshot_size gives the exact length without encoding.
    CHECK_EQ(bin.size(), binary_snapshot_size(a));
    std::string error;
    CHECK(!decode_binary_snapshot(as_text(bin) + "trailing bytes", error));  // the end moved
    auto b = decode_binary_snapshot(as_text(bin), error);
    CHECK(b.has_value());
    if (!b) return;
    CHECK(same_arena(a, *b));
    CHECK(*b->get_node(NodeKey{{1, 1}}) == *a.get_node(NodeKey{{1, 1}}));
    // Slots 1 and 3 are live; slot 2 stays free.
    CHECK_EQ(b->node_count(), 2u);
    CHECK_EQ(b->edge_count(), 1u);
    // The first insert after decoding reuses the freed slot 2, at version 3.
    CHECK_EQ(key_text(b->insert_node(Node{})), std::string("NodeKey(2v3)"));
}

TEST(binary_writing_through_a_small_buffer_gives_the_same_bytes) {
    // Pieces of any buffer size join into the one encoding, and a writer
    // that refuses a piece is not called again.
    const GraphArena a = rich_arena(true);
    const auto whole = encode_binary_snapshot(a);
    // Sizes 16 and 17 put piece boundaries inside numbers at aligned and at odd offsets; 1 << 20
    // holds the whole body in one piece.
    for (std::size_t size : {std::size_t{16}, std::size_t{17}, std::size_t{1000}, std::size_t{1} << 20}) {
        std::vector<unsigned char> buffer(size), joined;
        std::vector<std::size_t> pieces;
        const bool taken = write_binary_snapshot(a, buffer, [&](const unsigned char* piece, std::size_t n) {
            // Each piece is handed over in the caller's buffer itself, not in a copy.
            CHECK(piece == buffer.data());
            joined.insert(joined.end(), piece, piece + n);
            pieces.push_back(n);
            return true;
        });
        CHECK(taken);
        CHECK(joined == whole);
        // Every piece of the body but its last fills the buffer, numbers
        // split between two pieces where they fall (so pieces of an aligned
        // buffer keep their alignment for direct writes); the trailer comes
        // on its own, last.
        const std::size_t body = whole.size() - kTrailerSize;
        // Body pieces are the body size divided by the buffer size, rounded up, plus one for the
        // trailer: a 100-byte body through a 16-byte buffer gives six pieces of 16, one of 4, then
        // the trailer, 8 pieces in all.
        CHECK_EQ(pieces.size(), (body + size - 1) / size + 1);
        for (std::size_t i = 0; i + 1 < pieces.size(); ++i)
            CHECK_EQ(pieces[i], i + 2 < pieces.size() ? size : body - size * i);
        CHECK_EQ(pieces.back(), kTrailerSize);
    }
    std::vector<unsigned char> buffer(64);
    std::size_t calls = 0;
    // The writer accepts calls 1 and 2 and refuses the third; calls staying at 3 shows nothing
    // more is written after a refusal.
    const bool taken = write_binary_snapshot(a, buffer, [&](const unsigned char*, std::size_t) { return ++calls < 3; });
    CHECK(!taken);
    CHECK_EQ(calls, 3u);
    // The trailer still covers exactly the body, hashed here in one call.
    const std::size_t body = whole.size() - kTrailerSize;
    // trailer_hash reads the hash stored in the trailer that starts where the body ends.
    CHECK(trailer_hash(whole.data() + body) == std::optional<std::uint64_t>(XXH3_64bits(whole.data(), body)));
}

TEST(json_round_trip_and_the_deferred_refusal) {
    GraphArena a = rich_arena(false);
    std::string error;
    auto text = arena_to_json(a, error);
    CHECK(text.has_value());
    auto b = decode_json_snapshot(*text, error);
    CHECK(b.has_value());
    if (b) CHECK(same_arena(a, *b));
    // Actor 1 wrote node_type and one payload and actor 77 the other payload, which gives the dots
    // 1:2 and 77:1.
    CHECK(text->find("\"dots\":{\"1\":2,\"77\":1}") != std::string::npos);

    // With deferred removes the writer returns nothing and reports kKeyMustBeString.
    CHECK(!arena_to_json(rich_arena(true), error).has_value());
    CHECK_EQ(error, std::string(kKeyMustBeString));
}

TEST(json_non_finite_embedding_values_are_null_and_load_back_as_quiet_nan) {
    GraphArena a;
    Node n;
    n.embedding = std::make_unique<Embedding>();
    n.embedding->values.fill(0.1f);
    // NaN and negative infinity both become null and both load back as kNullEmbeddingBits, so
    // neither the NaN's sign nor the infinity is kept.
    n.embedding->values[5] = -std::nanf("");
    n.embedding->values[6] = -INFINITY;
    a.insert_node(std::move(n));
    std::string error;
    auto text = arena_to_json(a, error);
    CHECK(text->find("0.1,0.1,0.1,0.1,0.1,null,null,0.1") != std::string::npos);
    auto back = decode_json_snapshot(*text, error);
    CHECK(back.has_value());
    if (!back) return;
    const Node* loaded = back->get_node(NodeKey{{1, 1}});
    for (std::size_t i = 0; i < kEmbeddingDims; ++i) {
        std::uint32_t bits = std::bit_cast<std::uint32_t>(loaded->embedding->values[i]);
        CHECK_EQ(bits, i == 5 || i == 6 ? kNullEmbeddingBits : std::bit_cast<std::uint32_t>(0.1f));
    }
    // A null that stands for a number anywhere else is refused.
    std::string spatial = *text;
    // 14 is the length of "spatial":null with its quotes; it is replaced by a two-number array
    // holding a null.
    spatial.replace(spatial.find("\"spatial\":null"), 14, "\"spatial\":[null,1]");
    CHECK(!decode_json_snapshot(spatial, error));
    CHECK(error.find("invalid type: null, expected f32") != std::string::npos);
}

// The trailer: a file that has one is decoded only when the hash matches;
// one without is decoded as before.
TEST(binary_trailer_is_checked) {
    const std::string sealed = as_text(encode_binary_snapshot(rich_arena(true)));
    const std::string body = sealed.substr(0, sealed.size() - kTrailerSize);
    auto seal = [](const std::string& data) {
        // Rebuilds a trailer by hand, the magic and then the body's hash low byte first; the check
        // below shows the encoder writes exactly this.
        std::string out = data + "ZELKXXH3";
        std::uint64_t hash = XXH3_64bits(data.data(), data.size());
        for (int i = 0; i < 8; ++i) out += static_cast<char>(hash >> (8 * i));
        return out;
    };
    CHECK_EQ(seal(body), sealed);
    std::string error;
    auto whole = decode_binary_snapshot(sealed, error);
    CHECK(whole && same_arena(*whole, rich_arena(true)));
    auto bare = decode_binary_snapshot(body, error);
    CHECK(bare && same_arena(*bare, rich_arena(true)));

    // Every single-bit flip is refused: in the magic the file has no trailer
    // any more, and its arena ends 16 bytes before the data does; anywhere
    // else the hash no longer matches.
    for (std::size_t bit = 0; bit < 8 * sealed.size(); ++bit) {
        std::string bad = sealed;
        bad[bit / 8] = static_cast<char>(bad[bit / 8] ^ (1 << (bit % 8)));
        error.clear();
        auto r = decode_binary_snapshot(bad, error);
        const std::size_t at = bit / 8;
        CHECK(!r);
        if (at >= body.size() && at < body.size() + kTrailerMagic.size())
            CHECK(error.find("16 bytes left after the end of the arena") != std::string::npos);
        else
            CHECK_EQ(error, std::string(kChecksumMismatch));
    }
    // Bytes after the arena are refused whether or not the hash covers them,
    // and the hash is checked before any decoding.
    CHECK(!decode_binary_snapshot(seal(body + "tail"), error));
    // The sealed tail passes the hash check and is then refused by the decoder for its 4 extra
    // bytes.
    CHECK(error.find("4 bytes left after the end of the arena") != std::string::npos);
    CHECK(!decode_binary_snapshot(body + "tail", error));
    CHECK(error.find("4 bytes left after the end of the arena") != std::string::npos);
    std::string moved = seal(body + "tail");
    moved[body.size() + 1] = 'T';
    CHECK(!decode_binary_snapshot(moved, error));
    CHECK_EQ(error, std::string(kChecksumMismatch));
    // A correct hash over the first 30 body bytes passes the check; the decoder then runs out of
    // data or meets a count too large for what is left.
    CHECK(!decode_binary_snapshot(seal(body.substr(0, 30)), error));
    CHECK(error.find("unexpected end of data") != std::string::npos || error.find("exceeds") != std::string::npos);
    // Too short to hold a trailer: decoded as it is.
    CHECK(!decode_binary_snapshot("ZELKXXH3", error));
    // The 8 bytes are read as the node slot count, which is refused.
    CHECK_EQ(error, std::string(kTooManySlots));
}

TEST(every_truncation_and_random_corruption_is_refused_or_decoded_safely) {
    // Without its trailer, so that the decoder itself meets the damage.
    std::string full = as_text(encode_binary_snapshot(rich_arena(true)));
    full.resize(full.size() - kTrailerSize);
    std::string error;
    for (std::size_t n = 0; n < full.size(); ++n) {
        error.clear();
        // Every proper prefix, the empty one included, must be refused with a message.
        CHECK(!decode_binary_snapshot(std::string_view(full).substr(0, n), error));
        CHECK(!error.empty());
    }
    std::mt19937_64 rng(12345);
    for (int round = 0; round < 3000; ++round) {
        std::string bad = full;
        int flips = 1 + static_cast<int>(rng() % 4);
        for (int i = 0; i < flips; ++i) bad[rng() % bad.size()] = static_cast<char>(rng());
        auto r = decode_binary_snapshot(bad, error);  // must neither crash nor over-allocate
        // A decoded result may not claim more node slots than the input has bytes, so a count read
        // from damaged data stays within what the data could hold.
        if (r) CHECK(r->nodes.slots().size() <= bad.size());
    }
}

TEST(binary_refusals_name_the_fault) {
    auto check_error = [](const std::string& data, const std::string& expected) {
        std::string error;
        auto r = decode_binary_snapshot(data, error);
        CHECK(!r.has_value());
        if (error.find(expected) == std::string::npos) {
            std::fprintf(stderr, "  got \"%s\", expected \"%s\"\n", error.c_str(), expected.c_str());
            CHECK(false);
        }
    };
    // Numbers as their in-memory bytes, the form every hand-built input below uses.
    auto u64 = [](std::uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); };
    auto u32 = [](std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
    // A table of one slot: count 1, option byte 0 for no value, then a u32 version of 0.
    std::string empty_table = u64(1) + std::string(1, '\0') + u32(0);
    check_error(u64(0) + empty_table, "first slot not empty");
    check_error(u64(4294967295ull) + empty_table, "too many slots");
    check_error(u64(~0ull), "too many slots");
    // A count of 1000 is refused because the bytes left cannot hold that many slots.
    check_error(u64(1000) + empty_table, "exceeds what the remaining");
    check_error(u64(1) + std::string(1, '\2') + u32(0) + empty_table, "invalid option byte 2");
    // The second slot is empty but at version 1, which the decoder rejects, as the JSON decoder
    // does with a null slot at version 1.
    check_error(u64(2) + std::string(1, '\0') + u32(0) + std::string(1, '\0') + u32(1) + empty_table,
                "inconsistent occupation in Slot");
    std::string node_head = u64(5) + std::string(1, '\1');  // id, workspace present
    // A string is a u64 byte count followed by its bytes; the two bytes here fail the UTF-8 check,
    // and a count of all ones below fails the length check.
    check_error(u64(2) + std::string(1, '\0') + u32(0) + std::string(1, '\1') + node_head + u64(2) + "\xC3\x28",
                "not valid UTF-8");
    check_error(u64(2) + std::string(1, '\0') + u32(0) + std::string(1, '\1') + node_head + u64(~0ull),
                "string length");
    // An edge is six u32 values; the fifth, 4, is refused as an edge type index.
    std::string edge = u32(1) + u32(1) + u32(2) + u32(1) + u32(4) + u32(0);
    check_error(empty_table + u64(2) + std::string(1, '\0') + u32(0) + std::string(1, '\1') + edge + u32(1),
                "invalid EdgeType index 4");
}

TEST(decoded_parts_are_made_canonical) {
    // Edge keys look live; clocks come out sorted without zero counters;
    // repeated members and keys keep the last one given.
    auto u64 = [](std::uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); };
    auto u32 = [](std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
    auto str = [&](const std::string& s) { return u64(s.size()) + s; };
    // A clock is a u64 pair count followed by that many actor and counter pairs.
    auto clock = [&](std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs) {
        std::string out = u64(pairs.size());
        for (auto [a, c] : pairs) out += u64(a) + u64(c);
        return out;
    };
    // A set of three members with "a" given twice, first with counter 1 and then with 2; it comes
    // back with two members and "a" at 2.
    std::string set = clock({{1, 2}}) + u64(3) + str("a") + clock({{1, 1}}) + str("b") + clock({{1, 2}}) + str("a") +
                      clock({{1, 2}}) + u64(0);
    // The map clock names actors 5 and 1 twice each, out of order and with one zero counter, and
    // comes back as 1:2 then 5:1; keys "z" then "k" come back with "k" first.
    std::string props = clock({{5, 1}, {1, 2}, {5, 0}, {1, 1}}) + u64(2) + str("z") + clock({{1, 2}}) + set + str("k") +
                        clock({{1, 1}}) + set + u64(0);
    std::string node = u64(1) + std::string(3, '\0') + u64(0);  // id, no workspace, no spatial, marker... then
    node = u64(1) + std::string(1, '\0') + std::string(1, '\0') + u64(0) + std::string(1, '\0') + props;
    // Slot 0 is empty but given version 6; it is decoded with version 0.
    std::string nodes = u64(2) + std::string(1, '\0') + u32(6) + std::string(1, '\1') + node + u32(1);
    // The edge is written from (1,2) to (0xFFFFFFFF,8) in a slot at version 3, and read back from
    // (1,3) to (0xFFFFFFFF,1) under key (1,3).
    std::string edge_a = u32(1) + u32(2) + u32(0xFFFFFFFFu) + u32(8) + u32(0) + u32(0);
    std::string edges = u64(2) + std::string(1, '\0') + u32(0) + std::string(1, '\1') + edge_a + u32(3);
    std::string error;
    auto a = decode_binary_snapshot(nodes + edges, error);
    CHECK(a.has_value());
    if (!a) return;
    CHECK_EQ(a->nodes.slots()[0].version, 0u);
    const Node* n = a->get_node(NodeKey{{1, 1}});
    CHECK(n != nullptr);
    if (!n) return;
    const PropertyMap map = n->properties.to_full();
    CHECK((map.clock.dots() == std::vector<VClock::Pair>{{1, 2}, {5, 1}}));
    CHECK_EQ(map.entries.size(), 2u);
    CHECK_EQ(map.entries[0].first, std::string("k"));
    const Orswot& s = map.entries[0].second.val;
    CHECK_EQ(s.entries.size(), 2u);
    CHECK(s.find("a") && s.find("a")->get(1) == 2u);
    const Edge* e = a->edges.get(EdgeKey{{1, 3}});
    CHECK(e && e->source == NodeKey({1, 3}) && e->target == NodeKey({0xFFFFFFFFu, 1}));
}

TEST(large_repeated_members_are_deduplicated_without_quadratic_work) {
    Orswot::Entries entries;
    // 200000 members over 1000 names with rising counters; deduplication leaves one per name, and
    // the last entry holds counter 200000.
    for (int i = 0; i < 200000; ++i) entries.emplace_back("m" + std::to_string(i % 1000), VClock(Dot{1, static_cast<Counter>(i + 1)}));
    dedupe_members(entries);
    CHECK_EQ(entries.size(), 1000u);
    CHECK(entries.back().second.get(1) == 200000u);
    std::vector<VClock::Pair> pairs;
    // 200000 pairs over 7 actors fold into 7 dots.
    for (std::uint64_t i = 0; i < 200000; ++i) pairs.emplace_back(i % 7, i);
    CHECK_EQ(clock_from_pairs(std::move(pairs)).dots().size(), 7u);
}

TEST(json_decoder_rules) {
    std::string error;
    auto ok = [&](const std::string& text) {
        error.clear();
        auto r = decode_json_snapshot(text, error);
        if (!r) std::fprintf(stderr, "  unexpected refusal: %s\n", error.c_str());
        return r;
    };
    auto refused = [&](const std::string& text, const std::string& expected) {
        error.clear();
        bool failed = !decode_json_snapshot(text, error).has_value();
        CHECK(failed);
        if (error.find(expected) == std::string::npos) {
            std::fprintf(stderr, "  got \"%s\", expected \"%s\"\n", error.c_str(), expected.c_str());
            CHECK(false);
        }
    };
    const std::string edges = R"("edges":[{"version":0}])";
    const std::string map = R"({"deferred":{},"entries":{},"clock":{"dots":{}}})";
    auto with_node = [&](const std::string& node) {
        // Wraps the given node JSON as slot 1 after the empty slot 0, with an edge table of one
        // empty slot.
        return R"({"nodes":[{"value":null,"version":0},{"version":1,"value":)" + node + "}]," + edges + "}";
    };
    // Any order, unknown members skipped at any depth, nulls and missing optionals absent.
    std::string deep(100000, '[');
    deep += std::string(100000, ']');
    // A value nested 100000 arrays deep under the unknown name "extra" is skipped, not refused.
    auto a = ok(with_node(R"({"properties":)" + map + R"(,"marker":-3,"extra":)" + deep + R"(,"id":9,"spatial":null})"));
    CHECK(a && a->get_node(NodeKey{{1, 1}}) && a->get_node(NodeKey{{1, 1}})->marker == -3);

    refused(with_node(R"({"marker":0,"properties":)" + map + "}"), "missing field `id`");
    refused(with_node(R"({"id":1,"id":2,"marker":0,"properties":)" + map + "}"), "duplicate field `id`");
    // 1.0 is refused for an integer field even though its value is whole.
    refused(with_node(R"({"id":1.0,"marker":0,"properties":)" + map + "}"), "floating point");
    refused(with_node(R"({"id":-1,"marker":0,"properties":)" + map + "}"), "expected u64");
    // 9223372036854775808 is one past the largest i64.
    refused(with_node(R"({"id":1,"marker":9223372036854775808,"properties":)" + map + "}"), "expected i64");
    refused(with_node(R"({"id":1,"marker":0,"spatial":[1,2,3],"properties":)" + map + "}"), "expected 2 numbers");
    refused(with_node(R"({"id":1,"marker":0,"embedding":[1,2],"properties":)" + map + "}"),
            "invalid length 2, expected 768");
    refused(R"({"nodes":[{"value":null,"version":4294967296}],)" + edges + "}", "expected u32");
    refused(R"({"nodes":[{"value":null,"version":1}],)" + edges + "}", "inconsistent occupation in Slot");
    refused(R"({"nodes":[],)" + edges + "}", "first slot not empty");
    refused(R"({"nodes":[{"value":null,"version":0}],"edges":[{"version":0},{"version":1,"value":{"source":{"idx":1,"version":1},"target":{"idx":1,"version":1},"edge_type":"generic","weight":1}}]})",
            "unknown variant `generic`");
    refused(R"({"nodes":[{"value":null,"version":0}]})", "missing field `edges`");
    // A million open brackets are refused with a position, not by running out of stack.
    refused(std::string(1000000, '['), "at line 1 column");
    refused(R"({"nodes":[{"value":null,"version":0}],)" + edges + "} x", "line 1 column");
    refused(with_node(R"({"id":1,"marker":0,"properties":{"deferred":{"a":1},"entries":{},"clock":{"dots":{}}}})"),
            "expected an empty object");
    refused(with_node(R"({"id":1,"marker":0,"properties":{"deferred":{},"entries":{},"clock":{"dots":{"x":1}}}})"),
            "invalid actor");
    // A lone low surrogate escape cannot become UTF-8 and is refused.
    refused(with_node(R"({"id":1,"marker":0,"workspace_id":"\udc00","properties":)" + map + "}"), "UTF-8");
}

// Plain embedding values are read in a run beside the reader; a space after
// each comma sends every value through the reader instead. Both must give the
// same bits for every spelling, and the same refusals.
TEST(json_embedding_values_read_in_a_run_match_the_reader) {
    const std::string map = R"({"deferred":{},"entries":{},"clock":{"dots":{}}})";
    // The values are joined with the separator and the tail is added before the closing bracket,
    // so "," and ", " give the same numbers spelled with and without spaces.
    auto text_of = [&](const std::vector<std::string>& values, const std::string& separator, const char* tail) {
        std::string body;
        for (std::size_t i = 0; i < values.size(); ++i) body += (i ? separator : "") + values[i];
        return R"({"nodes":[{"value":null,"version":0},{"version":1,"value":{"id":1,"marker":0,"embedding":[)" + body +
               tail + R"(],"properties":)" + map + R"(}}],"edges":[{"version":0}]})";
    };
    auto bits_of = [](const GraphArena& a) {
        std::vector<std::uint32_t> bits;
        for (float v : a.get_node(NodeKey{{1, 1}})->embedding->values) bits.push_back(std::bit_cast<std::uint32_t>(v));
        return bits;
    };
    // Spellings a run takes and ones it leaves to the reader (an integer,
    // null, 25 digits, a 3-digit exponent), mixed so that runs start and stop
    // everywhere. A leading zero before digits is refused further down.
    const std::vector<std::string> spellings = {
        "0.1", "-0.0", "1E5", "5e-1", "0.1e+01", "3", "-7", "1e-45", "3.4028235e38", "3.4028236e38", "1e39", "-1e39",
        "0.30000001192092896", "null", "0.0000000000000000000000001", "123456789012345678901234.5", "1e100", "7e-46",
        "2.5", "-12.75", "0.5", "1.0"};
    std::vector<std::string> values;
    for (std::size_t i = 0; i < kEmbeddingDims; ++i)
        values.push_back(i % 50 < 25 ? spellings[i % spellings.size()] : "0." + std::to_string(i));
    std::string error;
    auto run = decode_json_snapshot(text_of(values, ",", ""), error);
    CHECK(run.has_value());
    auto reader = decode_json_snapshot(text_of(values, ", ", ""), error);
    CHECK(reader.has_value());
    if (run && reader) {
        const auto bits = bits_of(*run);
        CHECK(bits == bits_of(*reader));
        CHECK_EQ(bits[0], std::bit_cast<std::uint32_t>(0.1f));
        // Index 10 falls on "1e39", which is out of float range and reads as infinity; index 13
        // falls on "null", which reads as NaN.
        CHECK_EQ(bits[10], std::bit_cast<std::uint32_t>(INFINITY));
        CHECK(std::isnan(std::bit_cast<float>(bits[13])));
    }

    // Refusals: the message, and the column in the compact text.
    auto refusal = [&](const std::string& text) {
        std::string e;
        CHECK(!decode_json_snapshot(text, e).has_value());
        return e;
    };
    const std::vector<std::string> plain(kEmbeddingDims + 1, "0.25");
    const std::vector<std::string> exact(plain.begin(), plain.end() - 1);
    const std::vector<std::string> short_by_one(plain.begin(), plain.end() - 2);
    const std::string too_long = text_of(plain, ",", "");
    // The 769th number is refused where it starts.
    CHECK_EQ(refusal(too_long),
             "invalid length, expected 768 numbers at line 1 column " + std::to_string(too_long.find("0.25]") + 1));
    CHECK_EQ(refusal(text_of(short_by_one, ",", "")).substr(0, 32), std::string("invalid length 767, expected 768"));
    const std::string trailing_comma = text_of(exact, ",", ",");
    CHECK_EQ(refusal(trailing_comma),
             "Invalid value. at line 1 column " + std::to_string(trailing_comma.find(",]") + 2));
    std::vector<std::string> leading_zero = exact;
    // Index 300 holds a plain 0.25 here, since leading_zero is built from the exact list; after
    // the first zero the reader expects a comma or a bracket.
    leading_zero[300] = "00.5";
    const std::string bad_number = text_of(leading_zero, ",", "");
    CHECK_EQ(refusal(bad_number).substr(0, 48), std::string("Missing a comma or ']' after an array element. a"));
}
