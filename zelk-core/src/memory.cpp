#include "memory.hpp"

#include <cassert>
#include <type_traits>
#include <utility>

#include "record_kinds.hpp"

namespace zelk_core {

// restore() replaces both parts only once nothing more can fail.
static_assert(std::is_nothrow_move_assignable_v<GraphArena>);
static_assert(std::is_nothrow_move_constructible_v<BM25Index> && std::is_nothrow_move_assignable_v<BM25Index>);

std::optional<std::string_view> Memory::indexed_text(const Node& node) {
    if (auto insight = node.properties.read(kInsightTextProperty)) return insight;
    if (node.properties.read("node_type")) return std::nullopt;
    return node.properties.read(kLogPayloadProperty);
}

NodeKey Memory::insert(Node node) {
    const NodeKey key = graph.insert_node(std::move(node));
    if (auto text = indexed_text(*graph.get_node(key))) {
        try {
            lexical.add_document(key, *text);
        } catch (...) {
            graph.undo_insert(key);  // a node without its document would be unsearchable
            throw;
        }
    }
    assert(graph.get_node(key) && (indexed_text(*graph.get_node(key)) || !lexical.has_document(key)));
    return key;
}

NodeKey Memory::insert_untyped(Node node, std::string_view indexed) {
    assert(indexed_text(node) == std::optional<std::string_view>(indexed));
    const NodeKey key = graph.insert_untyped_node(std::move(node));
    try {
        lexical.add_document(key, indexed);
    } catch (...) {
        graph.undo_insert(key);
        throw;
    }
    return key;
}

bool Memory::forget(NodeKey key) noexcept {
    if (!graph.remove_node(key)) return false;
    // A forgotten record must not keep shaping lexical scores.
    lexical.remove_document(key);
    assert(!graph.get_node(key) && !lexical.has_document(key));
    return true;
}

void Memory::restore(GraphArena restored) {
    // Filed by key: the same as by its key text, without making the text. The
    // new index takes its memory before the old graph gives its back, so the
    // allocator keeps that memory for the next load to reuse.
    BM25Index rebuilt;
    restored.for_each_node([&](NodeKey key, const Node& node) {
        if (auto text = indexed_text(node)) rebuilt.add_document(key, *text);
    });
    graph = std::move(restored);
    std::swap(lexical, rebuilt);  // the old index goes with `rebuilt`
}

std::vector<std::string> Memory::save(const SnapshotStore& store) const { return store.save(graph); }

SnapshotSource Memory::load(const SnapshotStore& store, std::vector<std::string>& notices) {
    SnapshotSource source;
    // Only a complete, successful decode replaces the graph, and the index
    // is rebuilt from the restored texts with it.
    restore(store.load(source, notices));
    return source;
}

}  // namespace zelk_core
