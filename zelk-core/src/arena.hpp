#pragma once
// The whole graph: a node table and an edge table.

#include <optional>
#include <string>
#include <string_view>

#include "edge.hpp"
#include "node.hpp"
#include "slot_map.hpp"

namespace zelk_core {

using NodeTable = SlotMap<Node, NodeKey>;
using EdgeTable = SlotMap<Edge, EdgeKey>;

class GraphArena {
public:
    NodeTable nodes;
    EdgeTable edges;

    NodeKey insert_node(Node node) { return nodes.insert(std::move(node)); }
    const Node* get_node(NodeKey k) const { return nodes.get(k); }
    Node* get_node_mut(NodeKey k) { return nodes.get_mut(k); }
    std::optional<Node> remove_node(NodeKey k) { return nodes.remove(k); }
    std::uint32_t node_count() const { return nodes.live_count(); }
    std::uint32_t edge_count() const { return edges.live_count(); }

    // The live node whose key text equals `text` byte for byte.
    std::optional<NodeKey> find_by_key_text(std::string_view text) const;

    template <class F>
    void for_each_node(F&& f) const { nodes.for_each(std::forward<F>(f)); }
};

}  // namespace zelk_core
