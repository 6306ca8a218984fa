#include "memory.hpp"

#include <cassert>
#include <type_traits>
#include <utility>

#include "errors.hpp"
#include "record_kinds.hpp"

namespace zelk_core {

// restore() replaces both parts only once nothing more can fail.
static_assert(std::is_nothrow_move_assignable_v<GraphArena>);
static_assert(std::is_nothrow_move_constructible_v<BM25Index> && std::is_nothrow_move_assignable_v<BM25Index>);
static_assert(std::is_nothrow_move_assignable_v<CandidateColumns>);

std::optional<std::string_view> Memory::indexed_text(const Node& node) {
    if (auto insight = node.properties.read(kInsightTextProperty)) return insight;
    if (node.properties.read(kNodeTypeProperty)) return std::nullopt;
    return node.properties.read(kLogPayloadProperty);
}

namespace {

// Takes back an insert whose document or journal record could not be made:
// a node without its document would be unsearchable, and one the journal
// does not hold would be lost by a crash.
struct InsertUndo {
    GraphArena& graph;
    BM25Index& lexical;
    CandidateColumns& columns;
    NodeKey key;
    bool done = false;
    ~InsertUndo() {
        if (done) return;
        columns.erase(key);
        lexical.remove_document(key);
        graph.undo_insert(key);
    }
};

}  // namespace

NodeKey Memory::insert(Node node) {
    const NodeKey key = graph_.insert_node(std::move(node));
    InsertUndo undo{graph_, lexical_, columns_, key};
    if (auto text = indexed_text(*graph_.get_node(key))) lexical_.add_document(key, *text);
    update_columns(key);
    if (log_) log_->inserted(key, *graph_.get_node(key));
    undo.done = true;
    assert(graph_.get_node(key) && (indexed_text(*graph_.get_node(key)) || !lexical_.has_document(key)));
    return key;
}

NodeKey Memory::insert_untyped(Node node, std::string_view indexed) {
    assert(indexed_text(node) == std::optional<std::string_view>(indexed));
    const NodeKey key = graph_.insert_untyped_node(std::move(node));
    InsertUndo undo{graph_, lexical_, columns_, key};
    lexical_.add_document(key, indexed);
    update_columns(key);
    if (log_) log_->inserted(key, *graph_.get_node(key));
    undo.done = true;
    return key;
}

bool Memory::write_property(NodeKey k, std::string_view key, std::string_view value, Actor actor) {
    if (!graph_.get_node(k)) return false;
    const GraphArena::PropertyWrite write{k, key, value};
    write_properties(std::span<const GraphArena::PropertyWrite>(&write, 1), actor);
    return true;
}

namespace {

// A write under one of these keys can change which text of the node is
// indexed; no other can.
bool may_change_indexed_text(std::string_view key) {
    return key == kInsightTextProperty || key == kLogPayloadProperty || key == kNodeTypeProperty;
}

}  // namespace

void Memory::write_properties(std::span<const GraphArena::PropertyWrite> writes, Actor actor,
                              std::optional<MarkerWrite> marker) {
    const std::int64_t marker_before = marker ? graph_.get_node(marker->node)->marker : 0;
    std::vector<CompactMap> replaced = graph_.write_properties(writes, actor);
    if (marker) graph_.set_marker(marker->node, marker->marker);
    try {
        for (const auto& w : writes) {
            if (may_change_indexed_text(w.key)) refile(w.node);
            // Every write replaces the node's map, which the row's text views.
            update_columns(w.node);
        }
        if (log_) log_->wrote(writes, actor, marker);
    } catch (...) {
        try {
            if (marker) graph_.set_marker(marker->node, marker_before);
            graph_.unwrite_properties(writes, replaced);
            for (const auto& w : writes) {
                if (may_change_indexed_text(w.key)) refile(w.node);
                update_columns(w.node);
            }
        } catch (...) {
            throw InconsistentState("a property write could not be taken back after it failed");
        }
        throw;
    }
}

void Memory::update_columns(NodeKey key) { columns_.update(key, *graph_.get_node(key), lexical_.has_document(key)); }

void Memory::refile(NodeKey key) {
    lexical_.remove_document(key);
    if (auto text = indexed_text(*graph_.get_node(key))) lexical_.add_document(key, *text);
}

bool Memory::forget(NodeKey key) {
    if (!graph_.get_node(key)) return false;
    return forget_all(std::span<const NodeKey>(&key, 1)) == 1;
}

std::size_t Memory::forget_all(std::span<const NodeKey> keys) {
    if (keys.empty()) return 0;
    if (log_) log_->removing(keys);  // a removal cannot be taken back: the record first
    for (NodeKey key : keys) {
        assert(graph_.get_node(key));
        columns_.erase(key);  // before the node its row views is gone
        graph_.remove_node(key);
        // A forgotten record must not keep shaping lexical scores.
        lexical_.remove_document(key);
        assert(!graph_.get_node(key) && !lexical_.has_document(key));
    }
    return keys.size();
}

void Memory::restore(GraphArena restored) {
    // Filed by key: the same as by its key text, without making the text. The
    // new index takes its memory before the old graph gives its back, so the
    // allocator keeps that memory for the next load to reuse.
    BM25Index rebuilt;
    restored.for_each_node([&](NodeKey key, const Node& node) {
        if (auto text = indexed_text(node)) rebuilt.add_document(key, *text);
    });
    CandidateColumns columns = CandidateColumns::built_from(restored, rebuilt);
    if (log_) log_->replaced(restored);
    graph_ = std::move(restored);
    std::swap(lexical_, rebuilt);  // the old index goes with `rebuilt`
    columns_ = std::move(columns);
}

std::vector<std::string> Memory::save(const SnapshotStore& store) const { return store.save(graph_); }

SnapshotSource Memory::load(const SnapshotStore& store, std::vector<std::string>& notices) {
    SnapshotSource source;
    // Only a complete, successful decode replaces the graph, and the index
    // is rebuilt from the restored texts with it.
    restore(store.load(source, notices));
    return source;
}

}  // namespace zelk_core
