#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "arena_records.hpp"
#include "check.hpp"
#include "memory.hpp"
#include "records.hpp"

using namespace zelk_core;

TEST(restored_arena_is_indexed_afresh) {
    GraphArena a;
    Node insight;
    insight.properties.write("node_type", "ProactiveInsight", 1);
    insight.properties.write("semantic_insight", "kubernetes rollout stalled", 1);
    insight.properties.write("payload", "ignored because the insight wins", 1);
    Node log;  // no node_type: an episodic log
    log.properties.write("payload", "{\"msg\":\"postgres vacuum\"}", 1);
    Node rule;  // a record kind with a payload but no insight is not indexed
    rule.properties.write("node_type", "Rule", 1);
    rule.properties.write("payload", "never filed", 1);
    NodeKey k1 = a.insert_node(std::move(insight));
    NodeKey k2 = a.insert_node(std::move(log));
    a.insert_node(std::move(rule));
    a.insert_node(Node{});

    // Documents of the graph being replaced, one under the key a restored
    // node will have: none may survive the restore.
    Memory memory;
    memory.insert(build_record(new_record("ws"), {{"payload", "stale document of an older graph"}}));
    memory.insert(build_record(new_record("ws"), {{"payload", "stale text under a reused key"}}));
    memory.restore(std::move(a));
    const BM25Index& index = memory.lexical();
    CHECK_EQ(memory.graph().node_count(), 4u);
    CHECK_EQ(index.doc_count(), 2u);
    CHECK(index.score(k1, index.prepare("kubernetes")) > 0.0);
    CHECK(index.score(k1, index.prepare("ignored")) == 0.0);
    CHECK(index.score(k2, index.prepare("vacuum")) > 0.0);
    CHECK(index.score(k2, index.prepare("stale")) == 0.0);
    CHECK_EQ(index.doc_freq("never"), 0u);
}

TEST(memory_files_and_forgets_a_node_with_its_document) {
    Memory memory;
    const NodeKey log = memory.insert(build_record(new_record("ws"), {{"payload", "deploy failed"}}));
    const NodeKey rule = memory.insert(build_record(new_record("ws"), {{"node_type", "Rule"}, {"payload", "deploy"}}));
    Node generic = new_record("ws");
    generic.properties.write("semantic_insight", "deploy rolled back", 7);
    generic.properties.write("node_type", "Note", 7);
    const NodeKey note = memory.insert(std::move(generic));
    CHECK_EQ(memory.lexical().doc_count(), 2u);  // the rule has no text to file
    CHECK(memory.lexical().has_document(log) && memory.lexical().has_document(note) && !memory.lexical().has_document(rule));
    CHECK(memory.forget(log));
    CHECK(!memory.forget(log));  // a key names one record, once
    CHECK_EQ(memory.lexical().doc_count(), 1u);
    CHECK(!memory.lexical().has_document(log));
    CHECK_EQ(memory.graph().node_count(), 2u);
}

namespace {

// A journal that refuses every change once told to: the change must then be
// taken back everywhere, the columns included.
struct RefusingLog : ChangeLog {
    bool refuse = false;
    void check() const {
        if (refuse) throw std::runtime_error("refused");
    }
    void inserted(NodeKey, const Node&) override { check(); }
    void wrote(std::span<const GraphArena::PropertyWrite>, Actor, std::optional<MarkerWrite>) override { check(); }
    void removing(std::span<const NodeKey>) override { check(); }
    void replaced(const GraphArena&) override { check(); }
};

bool columns_match_a_rebuild(const Memory& memory) {
    return memory.columns().same_rows_as(CandidateColumns::built_from(memory.graph(), memory.lexical()));
}

}  // namespace

// Every kind of change keeps the search columns equal to columns built from
// scratch: inserts of every scoping (the node's workspace, a "workspace_id"
// property, none), writes that move a node in or out of the candidates or
// change its text or developer, refused changes, removals and slot reuse,
// and a restore.
TEST(memory_keeps_search_columns_in_step_with_every_change) {
    Memory memory;
    RefusingLog log;
    memory.attach_journal(&log);
    std::uint32_t seed = 7;
    auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
    const char* texts[] = {"deploy failed", "ünïcode \"quoted\"", "", "cache warm"};
    const char* names[] = {"ws", "other", "d", "global"};
    std::vector<NodeKey> live;
    for (int step = 0; step < 600; ++step) {
        log.refuse = next() % 9 == 0;
        const std::uint32_t what = next() % 6;
        try {
            if (what <= 1 || live.empty()) {
                Node n = new_record(next() % 4 ? std::optional<std::string_view>(names[next() % 2]) : std::nullopt);
                if (next() % 2) {
                    n.embedding = std::make_unique<Embedding>();
                    n.embedding->values.fill(static_cast<float>(next() % 5));
                }
                std::vector<std::pair<std::string, std::string>> props;
                if (next() % 3 == 0) props.push_back({"node_type", "Note"});
                if (next() % 2) props.push_back({"payload", texts[next() % 4]});
                if (next() % 3 == 0) props.push_back({"semantic_insight", texts[next() % 4]});
                if (next() % 2) props.push_back({"developer_id", names[2 + next() % 2]});
                if (next() % 4 == 0) props.push_back({"workspace_id", names[next() % 2]});
                for (const auto& [k, v] : props) n.properties.write(k, v, 1);
                live.push_back(memory.insert(std::move(n)));
            } else if (what <= 3) {
                const char* keys[] = {"payload", "semantic_insight", "developer_id", "workspace_id", "node_type", "other"};
                const char* key = keys[next() % 6];
                memory.write_property(live[next() % live.size()], key, texts[next() % 4], 2);
            } else {
                const std::size_t i = next() % live.size();
                memory.forget(live[i]);
                live.erase(live.begin() + static_cast<std::ptrdiff_t>(i));
            }
            CHECK(!log.refuse);
        } catch (const std::runtime_error&) {
            CHECK(log.refuse);
        }
        if (!columns_match_a_rebuild(memory)) {
            CHECK(false);
            break;
        }
    }
    log.refuse = false;
    GraphArena copy;
    memory.graph().for_each_node([&](NodeKey, const Node& n) { copy.insert_node(copy_of(n)); });
    memory.restore(std::move(copy));
    CHECK(columns_match_a_rebuild(memory));
    CHECK(memory.columns().slot_count() > 0);
}
