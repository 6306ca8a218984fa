/*
 * Applies a RecordKind descriptor: visibility for a (workspace, developer) caller, creating a
 * record whose writes are node_type then the kind's properties, narrowing candidates through the
 * secondary index, and deleting by key text only for listed kinds. candidate_slots only narrows
 * the slots; is_record_of is the exact test a caller applies to each.
 */
#include "record_kinds.hpp"

#include <cassert>
#include <string>
#include <utility>

namespace zelk_core {

bool visible_to(const RecordKind& kind, const Node& n, std::optional<std::string_view> workspace,
                std::string_view developer) {
    switch (kind.visibility) {
        case Visibility::Everyone: return true;
        case Visibility::OwnerInAnyWorkspace: return property_is(n, kDeveloperProperty, developer);
        case Visibility::OwnerInSameWorkspace: {
            // Both absent, or both present and equal: a node in "A" is hidden from a caller with
            // no workspace.
            const bool same_workspace = n.workspace_id.has_value() == workspace.has_value() &&
                                        (!workspace || *n.workspace_id == *workspace);
            return same_workspace && property_is(n, kDeveloperProperty, developer);
        }
        case Visibility::OwnerOrSystemInWorkspace: {
            // A node with no workspace or in "GLOBAL" passes here for any caller.
            if (!workspace_visible(n.workspace_id, workspace)) return false;
            // "SYSTEM" records apply to every developer.
            auto owner = n.properties.read(kDeveloperProperty);
            // A node with no owner property is shown to nobody.
            return owner && (*owner == developer || *owner == kSystemDeveloper);
        }
    }
    return false;
}

NodeKey create_record(Memory& memory, const RecordKind& kind, std::optional<std::string_view> workspace,
                      std::initializer_list<std::string_view> values, std::string_view node_type) {
    // Counts the kind's properties up to the first empty name.
    const std::size_t count = kind.property_count();
    // A kind whose caller names the type takes that name as given (even "").
    assert(values.size() == count && (kind.node_type.empty() || node_type.empty()));
    Node base;
    base.id = kind.nanosecond_id ? now_nanos() : now_millis();
    // CreationTime copies the id, a millisecond or nanosecond reading, into the marker.
    base.marker = kind.marker == MarkerStamp::CreationTime ? static_cast<std::int64_t>(base.id) : 0;
    // The kind's fixed workspace wins over the caller's.
    if (kind.workspace)
        base.workspace_id = std::string(*kind.workspace);
    else if (workspace)
        base.workspace_id = std::string(*workspace);
    // Sized for the largest kind plus node_type; only the first 1 + count entries are passed on.
    std::array<PropertyWrite, 1 + std::tuple_size_v<decltype(kind.properties)>> writes;
    writes[0] = PropertyWrite{kNodeTypeProperty, kind.node_type.empty() ? node_type : kind.node_type};
    std::size_t i = 1;
    for (std::string_view v : values) {
        writes[i] = PropertyWrite{kind.properties[i - 1], v};
        ++i;
    }
    return memory.insert(build_record(std::move(base), std::span<const PropertyWrite>(writes.data(), 1 + count)));
}

std::span<const std::uint32_t> candidate_slots(const GraphArena& arena, const RecordKind& kind,
                                               std::string_view value) {
    // Without a lookup `value` is ignored and every slot of the type is returned.
    if (kind.lookup) return arena.index().with(kind.node_type, *kind.lookup, value);
    return arena.index().of_type(kind.node_type);
}

bool is_record_of(const RecordKind& kind, const Node& n, std::string_view value) {
    if (!is_kind(n, kind.node_type)) return false;
    // A kind without a lookup matches any node of its type.
    return !kind.lookup || property_is(n, property_name(*kind.lookup), value);
}

bool delete_record(Memory& memory, std::string_view key_text, std::initializer_list<const RecordKind*> kinds) {
    auto key = memory.graph().find_by_key_text(key_text);
    if (!key) return false;
    auto type = memory.graph().get_node(*key)->properties.read(kNodeTypeProperty);
    // A node without node_type, such as an episodic log, is never deleted here.
    if (!type) return false;
    for (const RecordKind* kind : kinds) {
        if (*type == kind->node_type) {
            // The first kind whose type matches decides, returning what forget reports.
            return memory.forget(*key);
        }
    }
    return false;
}

}  // namespace zelk_core
