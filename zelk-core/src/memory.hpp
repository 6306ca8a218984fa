#pragma once
// The module's memory: the graph and the lexical index over its texts, kept in
// step. This is the one door every change goes through: node inserts,
// property writes, markers, removals and the replacement of the whole graph
// by a load. Operations are handed a Memory and read the graph through
// graph(), which is const, so nothing can change a node around it; a node and
// its document come and go together, and the rule for which text of a node
// is indexed lives in one place.
//
// The two parts are guarded by separate locks (always the graph's first);
// the members that change anything must be called with both held for
// writing.
//
// A journal attached with attach_journal() is told of every change, one hook
// per kind of change (ChangeLog below), in the order the changes are made.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "graph/arena.hpp"
#include "persistence/snapshot_store.hpp"
#include "retrieval/bm25.hpp"
#include "retrieval/candidate_columns.hpp"

namespace zelk_core {

// A node's marker set as part of a batch of property writes.
struct MarkerWrite {
    NodeKey node;
    std::int64_t marker;
};

// What the memory tells a journal. Each hook runs as part of the change: a
// hook that throws makes the change fail, and the memory is then as it was
// before the change (a removal's hook runs before the removal, since a
// removal cannot be taken back; the others run after the change is made,
// which is then undone). Every operation makes at most one change, so a
// call is in the journal whole or not at all.
class ChangeLog {
public:
    virtual ~ChangeLog() = default;
    // A node was inserted under `key`, with every field it has.
    virtual void inserted(NodeKey key, const Node& node) = 0;
    // Property writes were made, in this order, with `actor`, and a node's
    // marker set when `marker` is given.
    virtual void wrote(std::span<const GraphArena::PropertyWrite> writes, Actor actor,
                       std::optional<MarkerWrite> marker) = 0;
    // The nodes `keys` name (live, distinct) are about to be removed.
    virtual void removing(std::span<const NodeKey> keys) = 0;
    // The whole graph was replaced (by a load).
    virtual void replaced(const GraphArena& graph) = 0;
};

class Memory {
public:
    // The graph and the index, read only: changes go through the members below.
    const GraphArena& graph() const noexcept { return graph_; }
    const BM25Index& lexical() const noexcept { return lexical_; }
    // What hybrid search filters and ranks by, per node, kept in step with
    // both.
    const CandidateColumns& columns() const noexcept { return columns_; }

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

    // Adds `value` under property `key` of the node; false when `k` is stale.
    bool write_property(NodeKey k, std::string_view key, std::string_view value, Actor actor);
    // Makes every write of `writes` (live keys, each node at most once) with
    // `actor`, and sets `marker` (of a live key) when given, or none of this.
    // A write that changes a node's indexed text files the new text in its
    // place.
    void write_properties(std::span<const GraphArena::PropertyWrite> writes, Actor actor,
                          std::optional<MarkerWrite> marker = std::nullopt);

    // Removes the node `key` names and its document; false when the key
    // names no live node. Every removal comes here, so a removed record no
    // longer shapes lexical scores. Fails (changing nothing) only when the
    // journal cannot take the removal.
    bool forget(NodeKey key);
    // The same for several live, distinct keys, as one change. Returns how
    // many were removed.
    std::size_t forget_all(std::span<const NodeKey> keys);

    // Replaces the graph with `restored`, and the index and the columns with
    // ones built from it, in slot order. Both are built before anything is
    // replaced, so a failure leaves everything as it was.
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

    // Issues keys from now on as a memory loaded from a save of this one would
    // (a checkpoint's journal is replayed onto such a memory).
    void match_saved_order() noexcept { graph_.match_saved_order(); }

    // Tells `log` of every later change (null: none). Not owned.
    void attach_journal(ChangeLog* log) noexcept { log_ = log; }
    ChangeLog* journal() const noexcept { return log_; }

private:
    // Files `key`'s indexed text anew after a write changed it.
    void refile(NodeKey key);
    // Sets `key`'s row of the columns from the node as it now is.
    void update_columns(NodeKey key);

    GraphArena graph_;
    BM25Index lexical_;
    CandidateColumns columns_;
    ChangeLog* log_ = nullptr;
};

}  // namespace zelk_core
