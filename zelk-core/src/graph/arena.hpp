#pragma once
// The whole graph: a node table, an edge table, and the secondary index of
// the node table.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "graph/edge.hpp"
#include "graph/node.hpp"
#include "graph/secondary_index.hpp"
#include "graph/slot_map.hpp"

namespace zelk_core {

using NodeTable = SlotMap<Node, NodeKey>;
using EdgeTable = SlotMap<Edge, EdgeKey>;

class GraphArena {
public:
    // Read freely. Nodes are changed only through the members below, which
    // keep the secondary index in step; a decoder that fills `nodes` directly
    // must call rebuild_index() before the arena is used.
    //
    // Every change is all-or-nothing: it completes, or it throws (a failed
    // allocation) and leaves the tables and the index exactly as they were.
    NodeTable nodes;
    EdgeTable edges;

    NodeKey insert_node(Node node);
    // The same for a node with no "node_type" value, which the secondary
    // index does not list: nothing to read back from its map or index.
    NodeKey insert_untyped_node(Node node);
    // Takes back the insert that returned `k`, when nothing has changed the
    // arena since: the next insert issues the same key again.
    void undo_insert(NodeKey k) noexcept;
    const Node* get_node(NodeKey k) const { return nodes.get(k); }
    // Cannot fail.
    std::optional<Node> remove_node(NodeKey k) noexcept;

    struct PropertyWrite {
        NodeKey node;
        std::string_view key;
        std::string_view value;
    };
    // Adds `value` under property `key` of the node; false when `k` is stale.
    bool write_property(NodeKey k, std::string_view key, std::string_view value, Actor actor);
    // Makes every write of `writes` (live keys, each node at most once) with
    // `actor`, or none of them. Returns the maps the writes replaced, one per
    // write, for unwrite_properties.
    std::vector<CompactMap> write_properties(std::span<const PropertyWrite> writes, Actor actor);
    // Takes back the write_properties call that returned `replaced`, when
    // nothing has changed those nodes since.
    void unwrite_properties(std::span<const PropertyWrite> writes, std::vector<CompactMap>& replaced);
    // Sets the node's marker (not indexed); false when `k` is stale.
    bool set_marker(NodeKey k, std::int64_t marker);
    std::uint32_t node_count() const { return nodes.live_count(); }
    std::uint32_t edge_count() const { return edges.live_count(); }

    // Orders the free slots as a decoded copy of this arena orders them.
    void match_saved_order() noexcept { nodes.rechain_free_slots(); }

    // Builds the secondary index afresh from the node table.
    void rebuild_index();
    const SecondaryIndex& index() const { return index_; }

    // The live node whose key text equals `text` byte for byte.
    std::optional<NodeKey> find_by_key_text(std::string_view text) const;

    template <class F>
    void for_each_node(F&& f) const { nodes.for_each(std::forward<F>(f)); }

    // Visits the live nodes at `slots` (ascending) in order.
    template <class F>
    void for_each_at(std::span<const std::uint32_t> slots, F&& f) const {
        for (std::uint32_t i : slots) visit_slot(i, f);
    }

    // Visits the live nodes at the union of `a` and `b` (each ascending) in
    // ascending slot order, each once.
    template <class F>
    void for_each_at_either(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b, F&& f) const {
        std::size_t i = 0, j = 0;
        while (i < a.size() || j < b.size()) {
            std::uint32_t slot;
            if (j == b.size() || (i < a.size() && a[i] < b[j])) {
                slot = a[i++];
            } else if (i == a.size() || b[j] < a[i]) {
                slot = b[j++];
            } else {
                slot = a[i++];
                ++j;
            }
            visit_slot(slot, f);
        }
    }

private:
    template <class F>
    void visit_slot(std::uint32_t i, F& f) const {
        const auto& slots = nodes.slots();
        if (i >= slots.size() || !slots[i].value) return;
        NodeKey k;
        k.idx = i;
        k.version = slots[i].version;
        f(k, *slots[i].value);
    }

    SecondaryIndex index_;
};

}  // namespace zelk_core
