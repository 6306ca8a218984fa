// The JSON snapshot rendered on several threads is the text rendered whole,
// byte for byte, whatever the thread count and piece size.

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "check.hpp"
#include "json/json_writer.hpp"
#include "persistence/snapshot_json.hpp"
#include "whole_json.hpp"

using namespace zelk_core;

namespace {

// Floats whose text takes each path of the formatter: the bounds of the
// positional range, integers that gain ".0", exponent forms, subnormals,
// signed zeros and the non-finite values an embedding may hold (null).
std::vector<float> odd_floats() {
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> v = {0.0f,       -0.0f,        1e-4f,      -1e-4f,       9.9999e-5f, 1e7f,
                            -1e7f,      9999999.0f,   16777216.0f, 123456.0f,   1.0f,       -3.0f,
                            0.1f,       1.0f / 3.0f,  1e-5f,      1e-45f,       -1e-45f,    1.17549435e-38f,
                            1.1754942e-38f, 3.4028235e38f, -3.4028235e38f, 1e21f, 1e22f, 123456789.0f,
                            std::nanf(""), -std::nanf(""), inf,       -inf,         std::bit_cast<float>(0x7F800001u),
                            std::bit_cast<float>(0xFFC00000u)};
    // And a spread of every kind of bit pattern, from a fixed generator.
    std::uint32_t x = 2463534242u;
    while (v.size() < 4 * kEmbeddingDims) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        v.push_back(std::bit_cast<float>(x));
    }
    return v;
}

GraphArena odd_arena(const std::vector<float>& floats) {
    GraphArena a;
    const std::size_t with_floats = floats.size() / kEmbeddingDims;
    for (std::size_t i = 0; i < 30; ++i) {
        Node n;
        n.id = i * 977 + 1;
        n.marker = static_cast<std::int64_t>(i) - 5;
        if (i % 3 != 2 || i < with_floats) {
            n.embedding = std::make_unique<Embedding>();
            for (std::size_t d = 0; d < kEmbeddingDims; ++d)
                n.embedding->values[d] = i < with_floats ? floats[i * kEmbeddingDims + d]
                                                         : static_cast<float>(i * 31 + d) / 7.0f;
        }
        if (i % 4 == 1) n.workspace_id = "ws \xC3\xA9t\xC3\xA9 \"quoted\"\n";
        if (i % 5 == 0) n.spatial = std::array<float, 2>{-0.0f, 1e-45f};
        n.properties.write("name", "n\xE2\x80\x94" + std::to_string(i) + " \xF0\x9F\x98\x80\t\\", 7);
        if (i % 2) n.properties.write("k\xC3\xBC\x01", "v", 7);
        a.insert_node(std::move(n));
    }
    // Free slots among the nodes, and a property map in its full form (two
    // actors), so that every record kind is in the text.
    a.remove_node(NodeKey{{7, 1}});
    a.remove_node(NodeKey{{17, 1}});
    {
        PropertyMap props;
        props.write("a", "one", 1);
        props.write("a", "two", 2);
        Node n;
        n.properties = CompactMap::from_full(std::move(props));
        a.insert_node(std::move(n));
    }
    std::vector<EdgeTable::Slot> edge_slots(6);
    const float weights[] = {0.5f, -0.0f, 1e-45f, 3.4028235e38f, 1e7f};
    for (std::size_t i = 1; i < edge_slots.size(); ++i) {
        if (i == 3) continue;  // a free edge slot
        Edge e;
        e.source = NodeKey{{static_cast<std::uint32_t>(i), 1}};
        e.target = NodeKey{{static_cast<std::uint32_t>(i + 4), 1}};
        e.edge_type = static_cast<EdgeType>(i % 4);
        e.weight = weights[i - 1];
        edge_slots[i].version = 1;
        edge_slots[i].value = e;
    }
    a.edges = EdgeTable::from_slots(std::move(edge_slots));
    return a;
}

std::string joined_pieces(const GraphArena& a, std::size_t piece, std::size_t threads, std::size_t* count = nullptr) {
    std::string error, joined;
    std::size_t n = 0;
    bool ok = arena_to_json_pieces(a, error, [&](std::string_view p) {
        joined += p;
        ++n;
        return true;
    }, piece, threads);
    CHECK(ok);
    CHECK(error.empty());
    if (count) *count = n;
    return joined;
}

}  // namespace

TEST(json_pieces_on_threads_are_the_whole_text) {
    const std::vector<float> floats = odd_floats();
    const GraphArena a = odd_arena(floats);
    std::string error;
    const std::string whole = arena_to_json(a, error).value_or("");
    CHECK(!whole.empty());

    // Each embedding array is what write_float32 makes of each value, so the
    // in-place formatting takes no liberty with any of them.
    for (std::size_t i = 0; i < floats.size() / kEmbeddingDims; ++i) {
        std::string expected = "\"embedding\":[";
        for (std::size_t d = 0; d < kEmbeddingDims; ++d) {
            char buf[kMaxNumberChars];
            if (d) expected += ',';
            expected.append(buf, write_float32(buf, floats[i * kEmbeddingDims + d]));
        }
        expected += ']';
        CHECK(whole.find(expected) != std::string::npos);
    }
    CHECK(whole.find("[-0.0,1e-45]") != std::string::npos);
    CHECK(whole.find("\"weight\":3.4028235e38") != std::string::npos);

    for (std::size_t threads : {1u, 2u, 3u}) {
        for (std::size_t piece : {std::size_t{1}, std::size_t{9000}, std::size_t{25000}, std::size_t{1} << 30}) {
            std::size_t count = 0;
            CHECK(joined_pieces(a, piece, threads, &count) == whole);
            if (piece == 1) CHECK(count > 30);  // a piece per slot
            if (piece == (std::size_t{1} << 30)) CHECK_EQ(count, 1u);
        }
    }
}

TEST(json_pieces_on_threads_of_small_and_empty_tables) {
    // The brackets between and after the tables come out once whichever
    // piece holds them: no slots at all, nodes only, edges only.
    GraphArena empty;
    GraphArena nodes_only;
    for (int i = 0; i < 5; ++i) nodes_only.insert_node(Node{});
    GraphArena edges_only;
    std::vector<EdgeTable::Slot> edge_slots(4);
    edges_only.edges = EdgeTable::from_slots(std::move(edge_slots));
    for (const GraphArena* a : {&empty, &nodes_only, &edges_only}) {
        std::string error;
        const std::string whole = arena_to_json(*a, error).value_or("");
        CHECK(!whole.empty());
        for (std::size_t threads : {1u, 2u, 3u})
            for (std::size_t piece : {std::size_t{1}, std::size_t{100}, std::size_t{1} << 30})
                CHECK(joined_pieces(*a, piece, threads) == whole);
    }
}

TEST(json_pieces_on_threads_stop_at_a_refusal_and_refuse_deferred_removes) {
    const GraphArena a = odd_arena({});
    std::string error;
    const std::string whole = arena_to_json(a, error).value_or("");
    for (std::size_t threads : {1u, 2u, 3u}) {
        // The pieces handed over before the refusal are the text's start,
        // and none comes after it.
        std::string got;
        int calls = 0;
        bool ok = arena_to_json_pieces(a, error, [&](std::string_view p) {
            got += p;
            return ++calls < 4;
        }, 1, threads);
        CHECK(!ok);
        CHECK_EQ(calls, 4);
        CHECK(error.empty());
        CHECK(!got.empty() && whole.compare(0, got.size(), got) == 0);
    }

    GraphArena deferred = odd_arena({});
    PropertyMap props;
    props.write("payload", "kept", 1);
    VClock rm;
    rm.apply(Dot{9, 4});
    props.deferred.push_back({rm, {"gone"}});
    Node n;
    n.properties = CompactMap::from_full(std::move(props));
    deferred.insert_node(std::move(n));
    for (std::size_t threads : {1u, 3u}) {
        error.clear();
        int calls = 0;
        bool ok = arena_to_json_pieces(deferred, error, [&](std::string_view) { return ++calls > 0; }, 1, threads);
        CHECK(!ok);
        CHECK_EQ(calls, 0);
        CHECK_EQ(error, std::string(kKeyMustBeString));
    }
}
