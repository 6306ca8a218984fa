#include <string>
#include <utility>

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
