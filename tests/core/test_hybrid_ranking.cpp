#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <span>
#include <vector>

#include "arena_records.hpp"
#include "check.hpp"
#include "json/json_writer.hpp"
#include "records.hpp"
#include "retrieval/hybrid.hpp"

using namespace zelk_core;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

struct RankCase {
    const char* name;
    std::vector<double> lexical, semantic;
    double alpha;
    std::vector<RankedPosition> expected;  // position, score
};

bool same(std::span<const RankedPosition> a, std::span<const RankedPosition> b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].position != b[i].position || a[i].score != b[i].score) return false;
    return true;
}

}  // namespace

TEST(hybrid_ranking_table) {
    const std::vector<RankCase> cases = {
        {"empty", {}, {}, 0.5, {}},
        {"alpha 0: words only", {1, 3, 2}, {9, 0, 5}, 0.0, {{1, 1.0}, {2, 0.5}}},
        {"alpha 1: meaning only", {1, 3, 2}, {9, 0, 5}, 1.0, {{0, 1.0}, {2, 5.0 / 9.0}}},
        {"alpha 0.5 blends", {0, 4, 2}, {2, 0, 1}, 0.5, {{0, 0.5}, {1, 0.5}, {2, 0.5}}},
        {"equal blends keep slot order", {1, 0, 1, 0}, {0, 1, 0, 1}, 0.5, {{0, 0.5}, {1, 0.5}, {2, 0.5}, {3, 0.5}}},
        {"one candidate scores 1", {0.3}, {-0.2}, 0.25, {{0, 1.0}}},
        {"all equal become 1", {2, 2}, {0, 1}, 0.0, {{0, 1.0}, {1, 1.0}}},
        {"exactly the threshold is dropped", {0, 0.1, 1}, {0, 0, 0}, 0.0, {{2, 1.0}}},
        {"just above the threshold is kept", {0, 0.10000000000000002, 1}, {0, 0, 0}, 0.0, {{2, 1.0}, {1, 0.10000000000000002}}},
        {"a NaN neither bounds nor ranks", {kNaN, 1, 3}, {0, 0, 0}, 0.0, {{2, 1.0}}},
        {"all NaN count as equal", {kNaN, kNaN}, {1, 0}, 0.5, {{0, 1.0}, {1, 0.5}}},
        {"negative zero ties with zero", {-0.0, 0.0, 1}, {1, 1, 0}, 0.5, {{0, 0.5}, {1, 0.5}, {2, 0.5}}},
    };
    for (const RankCase& c : cases) {
        std::vector<double> lexical = c.lexical, semantic = c.semantic;
        const auto got = rank_hybrid(lexical, semantic, c.alpha);
        if (!same(got, c.expected)) {
            std::fprintf(stderr, "  case: %s\n", c.name);
            CHECK(same(got, c.expected));
        }
    }
}

TEST(hybrid_search_selects_ranks_and_writes_its_exact_size) {
    GraphArena graph;
    BM25Index lexical;
    auto with_embedding = [](float first) {
        Node n = new_record("ws");
        n.embedding = std::make_unique<Embedding>();
        n.embedding->values.fill(0.0f);
        n.embedding->values[0] = first;
        n.embedding->values[1] = 1.0f;
        return n;
    };
    // Logs of the workspace: found by their workspace, their developer
    // ("global" and none count for everyone) and a text or embedding.
    NodeKey mine = create_record(graph, with_embedding(1.0f), {{"payload", "deploy failed \"twice\""}, {"developer_id", "d"}});
    lexical.add_document(mine, "deploy failed \"twice\"");
    NodeKey shared = create_record(graph, new_record("ws"), {{"payload", "deploy ok ünïcode"}, {"developer_id", "global"}});
    lexical.add_document(shared, "deploy ok ünïcode");
    NodeKey theirs = create_record(graph, with_embedding(1.0f), {{"payload", "deploy"}, {"developer_id", "e"}});
    lexical.add_document(theirs, "deploy");
    create_record(graph, new_record("ws"), {{"node_type", "Rule"}, {"rule_text", "deploy"}});  // nothing to rank
    create_record(graph, with_embedding(1.0f), {{"payload", "deploy"}});                        // no developer: everyone's
    create_record(graph, new_record("other"), {{"payload", "deploy"}, {"developer_id", "d"}});

    std::vector<float> q(kEmbeddingDims, 0.0f);
    q[0] = 1.0f;
    const HybridAnswer answer =
        hybrid_search(CandidateColumns::built_from(graph, lexical), lexical, {"ws", "d", "failed ünïcode", std::span<const float, kEmbeddingDims>(q.data(), kEmbeddingDims), 0.5});
    CHECK(!answer.ascii);
    const HybridJson json(answer);
    std::string out(json.size(), '\0');
    CHECK(json.write(out.data()) == out.data() + out.size());
    CHECK(out ==
          R"x({"items":[{"key":"NodeKey(1v1)","payload":"deploy failed \"twice\"","score":1.0},)x"
          R"x({"key":"NodeKey(2v1)","payload":"deploy ok ünïcode","score":0.5},)x"
          R"x({"key":"NodeKey(5v1)","payload":"deploy","score":0.5}],"status":"success"})x");
}

// A graph large enough to be split over threads: any number of threads gives
// the hits (same score bits, keys and texts) and the JSON bytes of one
// thread. The nodes mix everything a range boundary could separate: texts
// that need escapes or are not ASCII, nodes without embeddings or texts,
// other workspaces and developers, removed slots.
TEST(hybrid_search_split_over_threads_gives_the_same_answer) {
    GraphArena graph;
    BM25Index lexical;
    std::uint32_t seed = 12345;
    auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
    const char* words[] = {"deploy", "failed", "cache", "ünïcode", "\"quoted\"", "tab\there", "build", "ok"};
    std::vector<NodeKey> keys;
    for (int i = 0; i < 30000; ++i) {
        Node n = new_record(next() % 7 == 0 ? "other" : "ws");
        if (next() % 5 != 0) {
            n.embedding = std::make_unique<Embedding>();
            for (float& x : n.embedding->values) x = static_cast<float>(static_cast<int>(next() % 2001) - 1000) / 997.0f;
        }
        std::string text;
        for (int w = 0, m = 1 + static_cast<int>(next() % 5); w < m; ++w) text += std::string(words[next() % 8]) + " ";
        const char* dev = next() % 3 == 0 ? "global" : next() % 2 ? "d" : "e";
        NodeKey k = next() % 11 == 0 ? create_record(graph, std::move(n), {{"developer_id", dev}})
                                     : create_record(graph, std::move(n), {{"payload", text}, {"developer_id", dev}});
        if (next() % 3 != 0) lexical.add_document(k, text);
        keys.push_back(k);
    }
    for (std::size_t i = 0; i < keys.size(); i += 13) {
        lexical.remove_document(keys[i]);
        graph.remove_node(keys[i]);
    }
    std::vector<float> q(kEmbeddingDims);
    for (float& x : q) x = static_cast<float>(static_cast<int>(next() % 2001) - 1000) / 991.0f;
    const HybridQuery query{"ws", "d", "deploy ünïcode cache", std::span<const float, kEmbeddingDims>(q.data(), kEmbeddingDims), 0.3};

    const HybridAnswer one = hybrid_search(CandidateColumns::built_from(graph, lexical), lexical, query, 1);
    const HybridJson one_layout(one, 1);
    std::string one_json(one_layout.size(), '\0');
    CHECK(one_layout.write(one_json.data()) == one_json.data() + one_json.size());
    CHECK(one.hits.size() >= 3 * 4096);  // enough for the writer to split in three
    // A search for a few hits lists the first of the same order (it reads
    // their texts from the graph rather than from copies).
    HybridQuery few = query;
    few.limit = 7;
    const HybridAnswer top = hybrid_search(CandidateColumns::built_from(graph, lexical), lexical, few, 1);
    bool same_top = top.hits.size() == few.limit;
    for (std::size_t i = 0; same_top && i < top.hits.size(); ++i)
        same_top = top.hits[i].key == one.hits[i].key && top.hits[i].text == one.hits[i].text &&
                   top.hits[i].score == one.hits[i].score &&
                   (top.hits[i].text.empty() || top.hits[i].text.data() != one.hits[i].text.data());
    CHECK(same_top);
    for (std::size_t threads : {2, 3, 8}) {
        const HybridAnswer many = hybrid_search(CandidateColumns::built_from(graph, lexical), lexical, query, threads);
        CHECK_EQ(many.hits.size(), one.hits.size());
        CHECK(many.ascii == one.ascii && !one.ascii);
        bool same_hits = many.hits.size() == one.hits.size();
        for (std::size_t i = 0; same_hits && i < one.hits.size(); ++i) {
            const HybridHit& a = one.hits[i];
            const HybridHit& b = many.hits[i];
            same_hits = std::memcmp(&a.score, &b.score, sizeof a.score) == 0 && a.key == b.key && a.text == b.text &&
                        a.text_json_size == b.text_json_size;
        }
        CHECK(same_hits);
        for (std::size_t writers : {1, 2, 3, 8}) {
            const HybridJson layout(many, writers);
            std::string json(layout.size(), '\0');
            CHECK(layout.write(json.data()) == json.data() + json.size());
            CHECK(json == one_json);
        }
    }
}

// write_score's short path against write_double, the formatter every other
// number goes through: random bit patterns across the short path's range and
// its neighbours (every exponent from 2^-5 to 2^1 with random mantissas),
// the range's ends and the values next to them, and values far outside.
TEST(write_score_writes_what_write_double_writes) {
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    auto next = [&] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    int bad = 0;
    auto check = [&](double x) {
        char a[64], b[64];
        const std::string_view got(a, static_cast<std::size_t>(write_score(a, x) - a));
        const std::string_view want(b, static_cast<std::size_t>(write_double(b, x) - b));
        if (got != want && ++bad <= 3)
            std::fprintf(stderr, "  %.17g: %.*s, want %.*s\n", x, int(got.size()), got.data(), int(want.size()), want.data());
    };
    auto from_bits = [](std::uint64_t bits) {
        double x;
        std::memcpy(&x, &bits, sizeof x);
        return x;
    };
    for (double x : {0.1, 1.0, 0.5, 0.0, -0.0, 1e-4, 0.25, 0.999, -0.5, 1e300, 1e-300, std::nextafter(1.0, 0.0),
                     std::nextafter(1.0, 2.0), std::numeric_limits<double>::infinity(), kNaN,
                     std::numeric_limits<double>::denorm_min()})
        check(x);
    // The ends of each binade of the short path, where the lower neighbour
    // is nearer than the upper one, and 0.1's neighbourhood.
    for (std::uint64_t exponent = 1023 - 4; exponent <= 1023; ++exponent) {
        for (std::uint64_t f = 0; f < 4096; ++f) {
            check(from_bits(exponent << 52 | f));
            check(from_bits(exponent << 52 | (((std::uint64_t{1} << 52) - 1) - f)));
        }
    }
    for (double up = 0.1, down = 0.1, i = 0; i < 4096; ++i) {
        check(up = std::nextafter(up, 1.0));
        check(down = std::nextafter(down, 0.0));
    }
    // ZELK_MANY_SCORES=1 tries 500 million random values instead of 2 million.
    const long randoms = std::getenv("ZELK_MANY_SCORES") ? 500'000'000 : 2'000'000;
    for (long i = 0; i < randoms; ++i) {
        const std::uint64_t exponent = 1023 - 5 + next() % 7;  // 2^-5 .. 2^1
        check(from_bits(exponent << 52 | (next() & ((std::uint64_t{1} << 52) - 1))));
    }
    CHECK_EQ(bad, 0);
}
