// Every change to the graph and the lexical index is all-or-nothing. These
// cases make the n-th allocation of a change fail, for every n until the
// change goes through, and check that each failure left the structure as it
// was: what it answers is unchanged, and the same change made afterwards
// gives the same answers as on a twin that never failed.

#include <cstdint>
#include <string>
#include <vector>

#include "arena_records.hpp"
#include "check.hpp"
#include "failing_allocator.hpp"
#include "records.hpp"
#include "retrieval/bm25.hpp"
#include "tokens.hpp"

using namespace zelk_core;

namespace {

// Runs `change` on a fresh `make()` with the n-th allocation failing, for
// n = 0, 1, ... until it goes through. After each failure `observe` must
// answer what it did before, and `change` (then `more`) must bring the
// structure to what a twin that never failed answers.
template <class Make, class Change, class More, class Observe>
int check_every_failure(Make make, Change change, More more, Observe observe) {
    auto twin = make();
    change(twin);
    more(twin);
    const auto expected = observe(twin);
    int failures_seen = 0;
    for (long n = 0;; ++n) {
        auto s = make();
        const auto before = observe(s);
        zelk_test::allocations_before_failure = n;
        bool failed = false;
        try {
            change(s);
        } catch (const std::bad_alloc&) {
            failed = true;
        }
        zelk_test::allocations_before_failure = -1;
        if (!failed) break;
        ++failures_seen;
        CHECK(observe(s) == before);
        change(s);
        more(s);
        CHECK(observe(s) == expected);
    }
    return failures_seen;
}

const std::vector<std::string> kQueries = {"alpha beta", "gamma", "delta epsilon zeta", "longtermthatisoversixteenbytes",
                                           "Σίσυφος", "new words here", "alpha alpha omega"};

// Documents of keys past the slots the index pages: kept in a hash table.
const NodeKey kFarKey{{std::uint32_t{1} << 30, 1}};
const NodeKey kOtherFarKey{{(std::uint32_t{1} << 30) + 1, 1}};

BM25Index base_index() {
    BM25Index ix;
    ix.add_document(NodeKey{{1, 1}}, "alpha beta gamma");
    ix.add_document(NodeKey{{2, 1}}, "gamma delta longtermthatisoversixteenbytes");
    ix.add_document(kFarKey, "epsilon alpha");
    return ix;
}

// Scores of every query against every document, and the counts.
std::vector<double> bm25_answers(const BM25Index& ix) {
    std::vector<double> out{static_cast<double>(ix.doc_count()), ix.avg_doc_len()};
    for (const auto& q : kQueries) {
        const auto prepared = ix.prepare(q);
        for (std::uint32_t slot = 1; slot <= 4; ++slot) out.push_back(ix.score(NodeKey{{slot, 1}}, prepared));
        out.push_back(ix.score(kFarKey, prepared));
        out.push_back(ix.score(kOtherFarKey, prepared));
        for (const auto& t : tokenize(q)) out.push_back(static_cast<double>(ix.doc_freq(t)));
    }
    return out;
}

}  // namespace

TEST(bm25_failed_add_changes_nothing) {
    // New terms, a long term, repeats, a replaced document and a new document
    // kept apart from the paged slots.
    const std::string text = "new words here alpha alpha omega Σίσυφος " + std::string(40, 'x') + " anotherlongtermbeyondsixteen";
    int failures = check_every_failure(
        base_index, [&](BM25Index& ix) { ix.add_document(NodeKey{{3, 1}}, text); },
        [](BM25Index& ix) { ix.add_document(NodeKey{{4, 1}}, "omega words"); }, bm25_answers);
    CHECK(failures > 0);
    failures = check_every_failure(
        base_index, [&](BM25Index& ix) { ix.add_document(NodeKey{{2, 1}}, text); },
        [](BM25Index& ix) { ix.remove_document(NodeKey{{1, 1}}); }, bm25_answers);
    CHECK(failures > 0);
    failures = check_every_failure(
        base_index, [&](BM25Index& ix) { ix.add_document(kOtherFarKey, text); },
        [](BM25Index& ix) { ix.add_document(NodeKey{{4, 1}}, "alpha new"); }, bm25_answers);
    CHECK(failures > 0);
}

TEST(bm25_failed_add_after_many_documents_changes_nothing) {
    // Enough documents and removals that the pool grows chunks and compacts.
    auto make = [] {
        BM25Index ix = base_index();
        for (std::uint32_t i = 10; i < 2000; ++i)
            ix.add_document(NodeKey{{i, 1}}, "w" + std::to_string(i) + " gamma " + std::to_string(i % 7));
        for (std::uint32_t i = 10; i < 1990; ++i) ix.remove_document(NodeKey{{i, 1}});
        return ix;
    };
    std::string text;
    for (int i = 0; i < 3000; ++i) text += "t" + std::to_string(i) + " ";
    const int failures = check_every_failure(
        make, [&](BM25Index& ix) { ix.add_document(NodeKey{{3, 1}}, text); },
        [](BM25Index& ix) { ix.add_document(NodeKey{{4, 1}}, "t1 t2 gamma"); }, bm25_answers);
    CHECK(failures > 0);
}

TEST(bm25_failed_add_while_term_tables_grow_changes_nothing) {
    // New short terms, then a long one: numbering the long term grows the
    // tables kept by term number and only then makes room for its text, so
    // a failure there comes after those tables have moved. Every count of
    // short terms before it puts that growth at a different place.
    int failures = 0;
    for (int shorts = 0; shorts < 40; ++shorts) {
        std::string text;
        for (int i = 0; i < shorts; ++i) text += "s" + std::to_string(i) + " ";
        text += "longtermthatisoversixteenbytes" + std::to_string(shorts) + " s0 tail";
        failures += check_every_failure(
            base_index, [&](BM25Index& ix) { ix.add_document(NodeKey{{3, 1}}, text); },
            [](BM25Index& ix) { ix.add_document(NodeKey{{4, 1}}, "s1 s2 alpha"); }, bm25_answers);
    }
    CHECK(failures > 0);
}

namespace {

GraphArena base_arena() {
    GraphArena a;
    create_record(a, new_record("w"), {{"node_type", "Rule"}, {"developer_id", "d1"}, {"rule_text", "r"}});
    NodeKey gone = create_record(a, new_record("w"), {{"node_type", "ProjectGoal"}, {"developer_id", "d1"}});
    create_record(a, new_record(std::nullopt), {{"node_type", "DeveloperAccount"}, {"token_hash", "h1"}});
    a.remove_node(gone);  // a free slot to reuse
    return a;
}

// Live keys and their properties, and what the secondary index lists.
std::vector<std::string> arena_answers(const GraphArena& a) {
    std::vector<std::string> out;
    a.for_each_node([&](NodeKey k, const Node& n) {
        out.push_back(key_text(k));
        for (const char* p : {"node_type", "developer_id", "token_hash", "rule_text", "hostname"})
            out.push_back(std::string(n.properties.read(p).value_or("-")));
    });
    auto list = [&](std::span<const std::uint32_t> slots) {
        std::string s;
        for (auto i : slots) s += std::to_string(i) + ",";
        out.push_back(s);
    };
    for (const char* t : {"Rule", "ProjectGoal", "DeveloperAccount", "Insight"}) {
        list(a.index().of_type(t));
        for (const char* v : {"d1", "d2", "h1", "h2"}) {
            list(a.index().with(t, IndexedProperty::DeveloperId, v));
            list(a.index().with(t, IndexedProperty::TokenHash, v));
        }
    }
    return out;
}

}  // namespace

TEST(arena_failed_insert_changes_nothing_and_reissues_the_same_key) {
    const int failures = check_every_failure(
        base_arena,
        [](GraphArena& a) {
            create_record(a, new_record("w"), {{"node_type", "Insight"}, {"developer_id", "d2"}, {"token_hash", "h2"}});
        },
        [](GraphArena& a) { create_record(a, new_record("w"), {{"node_type", "Rule"}, {"developer_id", "d2"}}); },
        arena_answers);
    CHECK(failures > 0);
}

TEST(arena_failed_batch_of_writes_changes_nothing) {
    const int failures = check_every_failure(
        base_arena,
        [](GraphArena& a) {
            const NodeKey rule{{1, 1}}, account{{3, 1}};
            const GraphArena::PropertyWrite writes[] = {{rule, "rule_text", "changed"},
                                                        {account, "hostname", "box"},
                                                        {rule, "developer_id", "d2"},  // moves it in the index
                                                        {account, "token_hash", "h2"}};
            a.write_properties(writes, kRecordActor);
        },
        [](GraphArena& a) { a.write_property(NodeKey{{1, 1}}, "hostname", "again", kRecordActor); }, arena_answers);
    CHECK(failures > 0);
}

TEST(undone_insert_leaves_the_free_chain_as_it_was) {
    GraphArena a = base_arena();
    const auto before = arena_answers(a);
    NodeKey k = a.insert_node(new_record("w"));
    a.undo_insert(k);
    CHECK(arena_answers(a) == before);
    CHECK(a.insert_node(new_record("w")) == k);  // the freed slot, same version
    NodeKey appended = a.insert_node(new_record("w"));
    a.undo_insert(appended);
    CHECK(a.insert_node(new_record("w")) == appended);
}
