#include "arena.hpp"

namespace zelk_core {

NodeKey GraphArena::insert_node(Node node) {
    IndexedValues values = IndexedValues::of(node);
    NodeKey k = nodes.insert(std::move(node));
    index_.add(k.idx, values);
    return k;
}

std::optional<Node> GraphArena::remove_node(NodeKey k) {
    const Node* n = nodes.get(k);
    if (!n) return std::nullopt;
    index_.remove(k.idx, *n);
    return nodes.remove(k);
}

bool GraphArena::write_property(NodeKey k, std::string_view key, std::string_view value, Actor actor) {
    Node* n = nodes.get_mut(k);
    if (!n) return false;
    // Any write may change what a read of an indexed property yields (a write
    // can also settle a remove that arrived ahead of it), so the indexed
    // values are compared before and after rather than guessed from `key`.
    IndexedValues before = IndexedValues::of(*n);
    n->properties.write(key, value, actor);
    index_.update(k.idx, before, IndexedValues::of(*n));
    return true;
}

bool GraphArena::set_marker(NodeKey k, std::int64_t marker) {
    Node* n = nodes.get_mut(k);
    if (!n) return false;
    n->marker = marker;
    return true;
}

void GraphArena::rebuild_index() {
    index_.clear();
    nodes.for_each([&](NodeKey k, const Node& n) { index_.add(k.idx, n); });
}

std::optional<NodeKey> GraphArena::find_by_key_text(std::string_view text) const {
    // Key texts are canonical, so a text names a live node exactly when it
    // parses back to a key that resolves: no need to format every key.
    auto key = parse_key_text(text);
    if (!key || !nodes.get(*key)) return std::nullopt;
    return key;
}

}  // namespace zelk_core
