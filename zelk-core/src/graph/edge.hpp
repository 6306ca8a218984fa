#pragma once
// Links between nodes. No operation creates them; they arrive with snapshots
// and are carried, counted and saved again.

#include <cstdint>
#include <optional>
#include <string_view>

#include "graph/node.hpp"

namespace zelk_core {

enum class EdgeType : std::uint32_t { Generic = 0, PathogenLink = 1, Trajectory = 2, TestResult = 3 };

std::string_view edge_type_name(EdgeType t);
// Matched exactly: "Generic" is a type, "generic" is not.
std::optional<EdgeType> edge_type_from_name(std::string_view name);
std::optional<EdgeType> edge_type_from_index(std::uint32_t index);

struct Edge {
    NodeKey source;
    NodeKey target;
    EdgeType edge_type = EdgeType::Generic;
    float weight = 0.0f;
    bool operator==(const Edge& o) const;
};

}  // namespace zelk_core
