#include "graph/arena.hpp"

#include <cassert>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zelk_core {

NodeKey GraphArena::insert_node(Node node) {
    NodeKey k = nodes.insert(std::move(node));
    try {
        index_.add(k.idx, *nodes.get(k));
    } catch (...) {
        nodes.undo_insert(k);
        throw;
    }
    return k;
}

NodeKey GraphArena::insert_untyped_node(Node node) {
    assert(!node.properties.read("node_type"));
    return nodes.insert(std::move(node));
}

void GraphArena::undo_insert(NodeKey k) noexcept {
    const Node* n = nodes.get(k);
    if (!n) return;
    index_.remove(k.idx, *n);
    nodes.undo_insert(k);
}

std::optional<Node> GraphArena::remove_node(NodeKey k) noexcept {
    const Node* n = nodes.get(k);
    if (!n) return std::nullopt;
    index_.remove(k.idx, *n);
    return nodes.remove(k);
}

bool GraphArena::write_property(NodeKey k, std::string_view key, std::string_view value, Actor actor) {
    if (!nodes.get(k)) return false;
    const PropertyWrite write{k, key, value};
    write_properties(std::span<const PropertyWrite>(&write, 1), actor);
    return true;
}

std::vector<CompactMap> GraphArena::write_properties(std::span<const PropertyWrite> writes, Actor actor) {
    // Each write goes to a copy of the node's map (or of the map an earlier
    // write of the batch made for the same node), and the copies replace the
    // maps only once every one of them is made and indexed, so a failed
    // allocation leaves every node as it was. Any write may change what a
    // read of an indexed property yields (a write can also settle a remove
    // that arrived ahead of it), so the indexed values are compared before
    // and after rather than guessed from the key.
    std::vector<CompactMap> written;
    written.reserve(writes.size());
    // For each write, the batch's earlier write to the same node, if any.
    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::vector<std::size_t> previous(writes.size(), kNone);
    {
        std::unordered_map<std::uint64_t, std::size_t> last;
        for (std::size_t i = 0; i < writes.size(); ++i) {
            const SlotKey k = writes[i].node;
            auto [it, fresh] = last.try_emplace(std::uint64_t{k.idx} << 32 | k.version, i);
            if (!fresh) previous[i] = std::exchange(it->second, i);
        }
    }
    auto base_of = [&](std::size_t i) -> const CompactMap& {
        return previous[i] == kNone ? nodes.get(writes[i].node)->properties : written[previous[i]];
    };
    for (std::size_t i = 0; i < writes.size(); ++i) {
        written.push_back(base_of(i));
        written.back().write(writes[i].key, writes[i].value, actor);
    }
    std::size_t updated = 0;
    try {
        for (; updated < writes.size(); ++updated)
            index_.update(writes[updated].node.idx, IndexedValues::of(base_of(updated)),
                          IndexedValues::of(written[updated]));
    } catch (...) {
        // Puts back the entries of the updates already made. (No batch the
        // module makes changes an indexed value, so there are none; should
        // one ever fail here, the index no longer matches the graph.)
        try {
            while (updated-- > 0)
                index_.update(writes[updated].node.idx, IndexedValues::of(written[updated]),
                              IndexedValues::of(base_of(updated)));
        } catch (...) {
            throw InconsistentState("the secondary index could not be restored after a failed write");
        }
        throw;
    }
    // In batch order, so that a node written twice ends with its last map;
    // each swap leaves the map it replaced in `written`.
    for (std::size_t i = 0; i < writes.size(); ++i) std::swap(nodes.get_mut(writes[i].node)->properties, written[i]);
    return written;
}

void GraphArena::unwrite_properties(std::span<const PropertyWrite> writes, std::vector<CompactMap>& replaced) {
    assert(replaced.size() == writes.size());
    // In reverse batch order, so that a node written twice ends with the map
    // it had before the first write.
    for (std::size_t i = writes.size(); i-- > 0;) {
        Node* n = nodes.get_mut(writes[i].node);
        assert(n);
        index_.update(writes[i].node.idx, IndexedValues::of(n->properties), IndexedValues::of(replaced[i]));
        std::swap(n->properties, replaced[i]);
    }
}

bool GraphArena::set_marker(NodeKey k, std::int64_t marker) {
    Node* n = nodes.get_mut(k);
    if (!n) return false;
    n->marker = marker;
    return true;
}

void GraphArena::rebuild_index() {
    index_.clear();
    const IndexedKeys keys = IndexedKeys::resolve();  // no key is written meanwhile
    nodes.for_each([&](NodeKey k, const Node& n) { index_.add(k.idx, IndexedValues::of(n.properties, keys)); });
}

std::optional<NodeKey> GraphArena::find_by_key_text(std::string_view text) const {
    // Key texts are canonical, so a text names a live node exactly when it
    // parses back to a key that resolves: no need to format every key.
    auto key = parse_key_text(text);
    if (!key || !nodes.get(*key)) return std::nullopt;
    return key;
}

}  // namespace zelk_core
