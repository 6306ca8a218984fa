// The JSON snapshot handed over in pieces of any size is the one text.

#include <string>
#include <vector>

#include "check.hpp"
#include "persistence/snapshot_json.hpp"
#include "whole_json.hpp"

using namespace zelk_core;

namespace {

GraphArena arena_of(std::size_t nodes, bool with_remove) {
    GraphArena a;
    for (std::size_t i = 0; i < nodes; ++i) {
        Node n;
        n.id = i + 1;
        n.embedding = std::make_unique<Embedding>();
        for (std::size_t d = 0; d < kEmbeddingDims; ++d) n.embedding->values[d] = static_cast<float>(i * 31 + d) / 7.0f;
        n.properties.write("payload", "text " + std::to_string(i), 1);
        a.insert_node(std::move(n));
    }
    // A free slot and an edge, so every kind of record is in the text.
    a.remove_node(NodeKey{{2, 1}});
    Edge e;
    e.source = NodeKey{{1, 1}};
    e.target = NodeKey{{3, 1}};
    e.weight = 0.5f;
    std::vector<EdgeTable::Slot> edge_slots(2);
    edge_slots[1].version = 1;
    edge_slots[1].value = e;
    a.edges = EdgeTable::from_slots(std::move(edge_slots));
    if (with_remove) {
        // A deferred remove cannot be written as JSON.
        PropertyMap props;
        props.write("payload", "kept", 1);
        VClock rm;
        rm.apply(Dot{9, 4});
        props.deferred.push_back({rm, {"gone"}});
        Node n;
        n.properties = CompactMap::from_full(std::move(props));
        a.insert_node(std::move(n));
    }
    return a;
}

}  // namespace

TEST(json_pieces_join_to_the_whole_text) {
    GraphArena a = arena_of(40, false);
    std::string error;
    const std::string whole = arena_to_json(a, error).value_or("");
    CHECK(!whole.empty());
    for (std::size_t piece : {std::size_t{1}, std::size_t{5000}, std::size_t{100000}, std::size_t{1} << 30}) {
        std::vector<std::string> pieces;
        bool ok = arena_to_json_pieces(a, error, [&](std::string_view p) {
            pieces.emplace_back(p);
            return true;
        }, piece);
        CHECK(ok);
        std::string joined;
        for (const auto& p : pieces) joined += p;
        CHECK(joined == whole);
        // Small pieces: one per record at least; a huge one: a single piece.
        if (piece == 1) CHECK(pieces.size() > 40);
        if (piece == (std::size_t{1} << 30)) CHECK_EQ(pieces.size(), 1u);
    }
}

TEST(json_pieces_stop_when_the_sink_refuses_and_refuse_deferred_removes) {
    GraphArena a = arena_of(40, false);
    std::string error;
    int calls = 0;
    bool ok = arena_to_json_pieces(a, error, [&](std::string_view) { return ++calls < 3; }, 5000);
    CHECK(!ok);
    CHECK_EQ(calls, 3);
    CHECK(error.empty());

    calls = 0;
    ok = arena_to_json_pieces(arena_of(3, true), error, [&](std::string_view) { return ++calls > 0; }, 1);
    CHECK(!ok);
    CHECK_EQ(calls, 0);
    CHECK_EQ(error, std::string(kKeyMustBeString));
}
