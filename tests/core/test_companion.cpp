// The companion's operations where the module cannot reach them from Python:
// markers set to the millisecond, embeddings that are not finite (as an old
// JSON snapshot loads them), and a log's words through a restore.

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "arena_records.hpp"
#include "check.hpp"
#include "errors.hpp"
#include "json/json_value.hpp"
#include "memory.hpp"
#include "operations/companion.hpp"
#include "records.hpp"

using namespace zelk_core;

namespace {

// Bounds at the two ends of the marker range, so a search that keeps these defaults filters out no
// record by its marker.
constexpr std::int64_t kEarliest = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kLatest = std::numeric_limits<std::int64_t>::max();

// Search arguments for workspace "ws" and developer "ada": the query text with no embedding, a
// weight of 0.0, up to 100 hits, and logs, notes and nodes all eligible.
CompanionSearchArgs words(std::string_view query, std::int64_t since = kEarliest, std::int64_t until = kLatest) {
    return CompanionSearchArgs{"ws", "ada", query, std::nullopt, 0.0, 100, kKindLog | kKindNote | kKindNode,
                               since, until};
}

// The hits' keys and scores.
std::vector<std::pair<std::string, double>> hits(const std::string& answer) {
    // The key and score of each hit in the answer's JSON; an unparsable answer fails the check and
    // yields no hits.
    std::vector<std::pair<std::string, double>> out;
    auto parsed = parse_json(answer);
    CHECK(parsed.has_value());
    if (!parsed) return out;
    for (const JsonValue& h : parsed->get("hits")->arr) {
        const JsonValue* score = h.get("score");
        // A score that is not a double is recorded as -1.0, so it can never match the 1.0 the
        // tests expect.
        out.emplace_back(h.get("key")->s, score->kind == JsonValue::Kind::Double ? score->d : -1.0);
    }
    return out;
}

// Inserts a log record at the given marker whose semantic_insight holds the text the word search
// looks for.
NodeKey log_at(Memory& memory, std::int64_t marker, std::string_view text) {
    Node n = new_record("ws");
    n.marker = marker;
    return memory.insert(build_record(std::move(n), {{"payload", "{}"}, {"developer_id", "ada"},
                                                     {"semantic_insight", text}}));
}

}  // namespace

// Markers 1000, 1001 and 1002: the range [1001, 1002) holds only b, so since is inclusive and
// until exclusive, and equal bounds give an empty range.
TEST(companion_search_takes_since_inclusive_and_until_exclusive) {
    Memory memory;
    const NodeKey a = log_at(memory, 1000, "deploy");
    const NodeKey b = log_at(memory, 1001, "deploy");
    const NodeKey c = log_at(memory, 1002, "deploy");
    using Hits = std::vector<std::pair<std::string, double>>;
    CHECK((hits(companion_search(memory, words("deploy", 1001, 1002))) == Hits{{key_text(b), 1.0}}));
    CHECK((hits(companion_search(memory, words("deploy", 1001))) == Hits{{key_text(b), 1.0}, {key_text(c), 1.0}}));
    CHECK((hits(companion_search(memory, words("deploy", kEarliest, 1001))) == Hits{{key_text(a), 1.0}}));
    CHECK(hits(companion_search(memory, words("deploy", 1002, 1002))).empty());
}

TEST(companion_search_gives_a_non_finite_embedding_no_meaning) {
    Memory memory;
    EmbeddingArg query;
    query.storage.assign(kEmbeddingDims, 1.0f);
    // Each stored embedding is all ones except component 3, which is NaN in one record and
    // infinity in the other.
    for (float odd : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        Node n = new_record("ws");
        n.embedding = std::make_unique<Embedding>();
        n.embedding->values.fill(1.0f);
        n.embedding->values[3] = odd;
        memory.insert(build_record(std::move(n), {{"payload", "{}"}}));
    }
    // An all-ones query with weight 1.0 over logs; neither record may score, whatever its odd
    // component does to the similarity.
    CompanionSearchArgs args{"ws", "ada", std::nullopt, std::move(query), 1.0, 10, kKindLog, kEarliest, kLatest};
    CHECK(hits(companion_search(memory, args)).empty());  // neither NaN nor above 1 makes a hit
}

// A log's words must be found again after restore replaces the graph with a node-by-node copy.
TEST(companion_log_words_are_filed_again_by_a_restore) {
    Memory memory;
    CompanionLogArgs args{"ws", "ada", R"({"tool":"pytest","result":"3 failed"})", "tool pytest result 3 failed",
                          std::nullopt};
    const auto key = parse_json(insert_companion_log(memory, args))->get("node_key")->s;
    GraphArena copy;
    // Only the nodes are copied, so their words are searchable afterwards only if restore indexes
    // them again.
    memory.graph().for_each_node([&](NodeKey, const Node& n) { copy.insert_node(copy_of(n)); });
    memory.restore(std::move(copy));
    using Hits = std::vector<std::pair<std::string, double>>;
    for (std::string_view word : {"pytest", "failed", "3"})
        CHECK((hits(companion_search(memory, words(word))) == Hits{{key, 1.0}}));
    // The words run together find nothing, which shows the text is filed word by word.
    CHECK(hits(companion_search(memory, words("toolpytestresult3"))).empty());
}

TEST(companion_search_refuses_an_alpha_outside_zero_to_one) {
    Memory memory;
    // NaN is refused as well, although it fails every ordered comparison.
    for (double alpha : {-0.1, 1.5, std::nan("")}) {
        CompanionSearchArgs args = words("x");
        args.alpha = alpha;
        bool refused = false;
        try {
            companion_search(memory, args);
        } catch (const Refusal&) {
            refused = true;
        }
        CHECK(refused);
    }
}
