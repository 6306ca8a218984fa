#pragma once
// The module's memory: the graph and the lexical index over its texts, kept in
// step. Every change that touches both goes through here, so a node and its
// document come and go together, and the rule for which text of a node is
// indexed lives in one place.
//
// The two parts are separate members because callers guard them with
// separate locks (always the graph's first); the members below that touch
// both must be called with both held for writing.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graph/arena.hpp"
#include "persistence/snapshot_store.hpp"
#include "retrieval/bm25.hpp"

namespace zelk_core {

class Memory {
public:
    GraphArena graph;
    BM25Index lexical;

    // The text of `node` that the lexical index holds, if any: its
    // "semantic_insight", else (for an untyped node, such as an episodic log)
    // its "payload".
    static std::optional<std::string_view> indexed_text(const Node& node);

    // Inserts `node` and files its indexed text under its key. All or
    // nothing: on failure neither the graph nor the index has changed.
    NodeKey insert(Node node);
    // The same, for a node without a "node_type" (an episodic log) whose
    // caller has just built it and so knows its indexed text (what
    // indexed_text would read back from it, byte for byte): logs, inserted
    // by the hundred thousand, spare the map reads of both look-ups.
    NodeKey insert_untyped(Node node, std::string_view indexed);

    // Removes the node `key` names and its document. Cannot fail; false
    // when the key names no live node.
    bool forget(NodeKey key) noexcept;

    // Replaces the graph with `restored` and the index with one built from
    // its texts, in slot order. The new index is built before anything is
    // replaced, so a failure leaves both as they were.
    void restore(GraphArena restored);

    // Saves the graph to `store`'s files (the index is not saved: it is
    // rebuilt on load). Reads the graph only. Returns the notices of the
    // save; a failure is a FileSystem refusal.
    std::vector<std::string> save(const SnapshotStore& store) const;

    // Replaces the graph and the index with what `store`'s files hold, as
    // restore() does, and says which file it came from. A failure (a
    // FileSystem refusal) changes nothing. What the load found on the way
    // is added to `notices` whatever the outcome.
    SnapshotSource load(const SnapshotStore& store, std::vector<std::string>& notices);
};

}  // namespace zelk_core
