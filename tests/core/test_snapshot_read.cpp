// How the binary decoder reads: maps taken straight into the compact form
// when they are already in its shape, and data pulled from a reader in pieces
// giving exactly what the same bytes held whole give.

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "check.hpp"
#include "graph/embedding_pool.hpp"
#include "persistence/snapshot_binary.hpp"
#include "persistence/snapshot_common.hpp"

using namespace zelk_core;

namespace {

std::string u64(std::uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); }
std::string u32(std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
std::string str(const std::string& s) { return u64(s.size()) + s; }

using Pairs = std::vector<VClock::Pair>;

std::string clock_bytes(const Pairs& pairs) {
    std::string out = u64(pairs.size());
    for (auto [a, c] : pairs) out += u64(a) + u64(c);
    return out;
}

// One key of a map as the file gives it.
struct KeyDesc {
    std::string key;
    Pairs entry_clock, set_clock;
    std::vector<std::pair<std::string, Pairs>> members;
    bool set_deferred = false;  // one deferred remove in the set
};

std::string map_bytes(const Pairs& clock, const std::vector<KeyDesc>& keys) {
    std::string out = clock_bytes(clock) + u64(keys.size());
    for (const auto& k : keys) {
        out += str(k.key) + clock_bytes(k.entry_clock) + clock_bytes(k.set_clock) + u64(k.members.size());
        for (const auto& [value, c] : k.members) out += str(value) + clock_bytes(c);
        out += k.set_deferred ? u64(1) + clock_bytes({{9, 4}}) + u64(1) + str("gone") : u64(0);
    }
    return out + u64(0);
}

PropertyMap full_map(const Pairs& clock, const std::vector<KeyDesc>& keys) {
    PropertyMap m;
    m.clock = clock_from_pairs(clock);
    for (const auto& k : keys) {
        Entry e;
        e.clock = clock_from_pairs(k.entry_clock);
        e.val.clock = clock_from_pairs(k.set_clock);
        for (const auto& [value, c] : k.members) e.val.entries.emplace_back(value, clock_from_pairs(c));
        if (k.set_deferred) e.val.deferred.push_back({clock_from_pairs({{9, 4}}), {"gone"}});
        m.entries.emplace_back(k.key, std::move(e));
    }
    return m;
}

// A snapshot of one node (slot 1) holding the given property bytes, and no edges.
std::string one_node_snapshot(const std::string& props) {
    std::string node = u64(77) + std::string(1, '\0') + std::string(1, '\0') + u64(5) + std::string(1, '\0') + props;
    std::string nodes = u64(2) + std::string(1, '\0') + u32(0) + std::string(1, '\1') + node + u32(1);
    return nodes + u64(1) + std::string(1, '\0') + u32(0);
}

// Supplies `data` in pieces of 1 to 9 bytes, and can fail or end early.
class Pieces final : public ByteSource {
public:
    explicit Pieces(std::string_view data, std::size_t fail_at = SIZE_MAX) : data_(data), fail_at_(fail_at) {}
    std::optional<std::size_t> read(unsigned char* out, std::size_t max) override {
        if (at_ >= fail_at_) return std::nullopt;
        std::size_t n = std::min({max, data_.size() - at_, static_cast<std::size_t>(1 + rng_() % 9)});
        std::memcpy(out, data_.data() + at_, n);
        at_ += n;
        return n;
    }
    std::optional<std::size_t> read_at(std::size_t offset, unsigned char* out, std::size_t n) override {
        if (offset + n > fail_at_) return std::nullopt;
        if (offset >= data_.size()) return 0;
        n = std::min(n, data_.size() - offset);
        std::memcpy(out, data_.data() + offset, n);
        return n;
    }

private:
    std::string_view data_;
    std::size_t fail_at_;
    std::size_t at_ = 0;
    std::mt19937 rng_{3};
};

std::string as_text(const std::vector<unsigned char>& b) { return std::string(b.begin(), b.end()); }

// What decoding gives, as text to compare: the error, or the arena re-encoded.
std::string outcome(std::optional<GraphArena> arena, const std::string& error) {
    return arena ? "arena " + as_text(encode_binary_snapshot(*arena)) : "error " + error;
}

std::string outcome_whole(std::string_view data) {
    std::string error;
    auto a = decode_binary_snapshot(data, error);
    return outcome(std::move(a), error);
}

std::string outcome_in_pieces(std::string_view data, std::size_t size) {
    std::string error;
    Pieces reader(data);
    auto a = decode_binary_snapshot(reader, size, error);
    return outcome(std::move(a), error);
}

// A graph with nodes whose maps take either path, a free slot and an edge.
std::string mixed_snapshot() {
    GraphArena a;
    for (int i = 0; i < 12; ++i) {
        Node n;
        n.id = static_cast<std::uint64_t>(i);
        if (i % 2) n.workspace_id = "ws";
        if (i % 3 == 0) {
            n.embedding = std::make_unique<Embedding>();
            n.embedding->values.fill(static_cast<float>(i));
        }
        n.properties.write("node_type", i % 4 ? "Rule" : "KnowledgeItem", 10);
        n.properties.write("semantic_insight", "text " + std::to_string(i), 10);
        if (i % 5 == 0) n.properties.write("payload", "second actor", 11);  // full form
        if (i % 3 == 1) n.properties.write("semantic_insight", "another value", 10);
        NodeKey k = a.insert_node(std::move(n));
        if (i == 6) a.remove_node(k);
    }
    std::vector<EdgeTable::Slot> edge_slots(2);
    edge_slots[1].version = 1;
    edge_slots[1].value = Edge{NodeKey{{1, 1}}, NodeKey{{2, 1}}, EdgeType::Trajectory, 0.5f};
    a.edges = EdgeTable::from_slots(std::move(edge_slots));
    return as_text(encode_binary_snapshot(a));
}

}  // namespace

TEST(maps_decode_to_what_the_canonical_full_map_gives) {
    const Pairs one = {{1, 3}};
    struct Case {
        const char* name;
        Pairs clock;
        std::vector<KeyDesc> keys;  // as the file gives them
        Pairs want_clock;
        std::vector<KeyDesc> want;  // the canonical map
        bool want_full;
    };
    const KeyDesc a{"a", {{1, 3}}, {{1, 3}}, {{"x", {{1, 1}}}, {"y", {{1, 3}}}}};
    const KeyDesc type{"node_type", {{1, 2}}, {{1, 2}}, {{"Rule", {{1, 2}}}}};
    const KeyDesc z{"z", {{1, 1}}, {{1, 1}}, {{"v", {{1, 1}}}}};
    KeyDesc nine{"many", {{1, 9}}, {{1, 9}}, {}};
    for (std::uint64_t i = 1; i <= 9; ++i) nine.members.push_back({"m" + std::to_string(i), {{1, i}}});
    KeyDesc repeated = a;
    repeated.members.push_back({"x", {{1, 2}}});
    KeyDesc repeated_want = a;
    repeated_want.members = {{"y", {{1, 3}}}, {"x", {{1, 2}}}};
    KeyDesc stale_entry = a;
    stale_entry.entry_clock = {{1, 2}};
    KeyDesc other_actor = a;
    other_actor.members[0].second = {{2, 1}};
    KeyDesc deferred = a;
    deferred.set_deferred = true;
    KeyDesc no_members{"a", {{1, 3}}, {{1, 3}}, {}};
    KeyDesc two_pairs = a;
    two_pairs.members[1].second = {{1, 3}, {1, 2}};  // the same dot once made canonical
    KeyDesc two_pairs_want = a;

    const std::vector<Case> cases = {
        {"compact shape", one, {a, type, z}, one, {a, type, z}, false},
        {"no keys", one, {}, one, {}, false},
        {"empty", {}, {}, {}, {}, false},
        {"keys out of order", one, {z, a}, one, {a, z}, false},
        {"repeated key keeps the last", one, {a, z, a}, one, {a, z}, false},
        {"repeated member keeps the last", one, {repeated}, one, {repeated_want}, false},
        {"more members than checked pairwise", {{1, 9}}, {nine}, {{1, 9}}, {nine}, false},
        {"clock pairs made canonical", {{1, 3}, {1, 2}}, {two_pairs}, one, {two_pairs_want}, false},
        {"entry clock below its members", one, {stale_entry}, one, {stale_entry}, true},
        {"member of another actor", one, {other_actor}, one, {other_actor}, true},
        {"map clock of two actors", {{1, 3}, {2, 1}}, {a}, {{1, 3}, {2, 1}}, {a}, true},
        {"zero map counter", {{1, 0}}, {a}, {}, {a}, true},
        {"deferred remove in a set", one, {deferred}, one, {deferred}, true},
        {"key without members", one, {no_members}, one, {no_members}, true},
        {"entries without a clock", {}, {z}, {}, {z}, true},
    };
    for (const auto& c : cases) {
        std::string error;
        auto arena = decode_binary_snapshot(one_node_snapshot(map_bytes(c.clock, c.keys)), error);
        const Node* n = arena ? arena->get_node(NodeKey{{1, 1}}) : nullptr;
        bool ok = n && n->properties.to_full() == full_map(c.want_clock, c.want) &&
                  (n->properties.full() != nullptr) == c.want_full;
        if (!ok) std::fprintf(stderr, "  case \"%s\" %s\n", c.name, error.c_str());
        CHECK(ok);
        if (n && ok) CHECK(n->properties == CompactMap::from_full(full_map(c.want_clock, c.want)));
    }
    // A map in compact shape reads like the map it stands for.
    std::string error;
    auto arena = decode_binary_snapshot(one_node_snapshot(map_bytes(one, {a, type, z})), error);
    const Node* n = arena ? arena->get_node(NodeKey{{1, 1}}) : nullptr;
    CHECK(n != nullptr);
    if (!n) return;
    CHECK(n->properties.read("a") == std::optional<std::string_view>("y"));
    CHECK(n->properties.read("node_type") == std::optional<std::string_view>("Rule"));
    CHECK(arena->index().of_type("Rule").size() == 1u);
}

TEST(data_read_in_pieces_decodes_exactly_as_held_whole) {
    // Without its trailer first, so that the corruptions reach the decoder.
    const std::string sealed = mixed_snapshot();
    const std::string full = sealed.substr(0, sealed.size() - kTrailerSize);
    CHECK(outcome_whole(full).rfind("arena ", 0) == 0);
    CHECK_EQ(outcome_in_pieces(full + "trailing", full.size() + 8), outcome_whole(full + "trailing"));
    // Every truncation, and corruptions, fail (or not) with the same message.
    for (std::size_t n = 0; n <= full.size(); n += 1 + n % 7) {
        std::string_view cut = std::string_view(full).substr(0, n);
        CHECK_EQ(outcome_in_pieces(cut, cut.size()), outcome_whole(cut));
    }
    std::mt19937_64 rng(2024);
    for (int round = 0; round < 2000; ++round) {
        std::string bad = full;
        for (int i = 0, flips = 1 + static_cast<int>(rng() % 3); i < flips; ++i)
            bad[rng() % bad.size()] = static_cast<char>(rng() % 3 == 0 ? 0 : rng());
        CHECK_EQ(outcome_in_pieces(bad, bad.size()), outcome_whole(bad));
    }
    // With the trailer: the hash is taken over the pieces as they are
    // decoded, and over what follows the arena; a flip anywhere but in the
    // magic is refused, a match decodes what the bytes hold.
    CHECK_EQ(outcome_in_pieces(sealed, sealed.size()), outcome_whole(full));
    for (int round = 0; round < 300; ++round) {
        std::string bad = sealed;
        const std::size_t bit = rng() % (8 * bad.size());
        bad[bit / 8] = static_cast<char>(bad[bit / 8] ^ (1 << (bit % 8)));
        const std::string whole = outcome_whole(bad);
        CHECK_EQ(outcome_in_pieces(bad, bad.size()), whole);
        const bool in_magic = bit / 8 >= full.size() && bit / 8 < full.size() + kTrailerMagic.size();
        CHECK_EQ(whole, in_magic ? outcome_whole(full) : "error " + std::string(kChecksumMismatch));
    }
}

TEST(a_reader_that_ends_early_or_fails_ends_the_decode) {
    const std::string full = mixed_snapshot();
    // The file is shorter than its size said: a premature end, as for those bytes.
    std::string half = full.substr(0, full.size() / 2);
    std::string error;
    Pieces short_reader(half);
    CHECK(!decode_binary_snapshot(short_reader, full.size(), error));
    CHECK(error.find("unexpected end of data") != std::string::npos);

    Pieces failing(full, full.size() / 3);
    error.clear();
    CHECK(!decode_binary_snapshot(failing, full.size(), error));
    CHECK_EQ(error, std::string("the data could not be read"));
}

TEST(a_large_snapshot_decodes_the_same_while_slabs_are_readied_ahead) {
    // Large enough (over 8 MB of embeddings) for the decoder to ready slabs
    // on a helper thread; each embedding has its own values, so a cell handed
    // out twice would show in the re-encoding.
    GraphArena a;
    for (int i = 0; i < 3000; ++i) {
        Node n;
        n.id = static_cast<std::uint64_t>(i);
        n.embedding = std::make_unique<Embedding>();
        for (std::size_t d = 0; d < kEmbeddingDims; ++d)
            n.embedding->values[d] = static_cast<float>(i) + static_cast<float>(d) / 1024.0f;
        n.properties.write("node_type", "KnowledgeItem", 10);
        a.insert_node(std::move(n));
    }
    const std::string full = as_text(encode_binary_snapshot(a));
    a = GraphArena{};
    const std::size_t live0 = embedding_pool::live_cells();

    CHECK_EQ(outcome_whole(full), "arena " + full);
    CHECK_EQ(outcome_in_pieces(full, full.size()), "arena " + full);
    // Cut short: refused, with every cell given back and no readied slab left.
    const std::string cut = full.substr(0, full.size() * 2 / 3);
    CHECK(outcome_whole(cut).find("unexpected end of data") != std::string::npos);
    CHECK_EQ(embedding_pool::ready_slab_count(), 0u);
    CHECK_EQ(embedding_pool::live_cells(), live0);
}
