/*
 * Maps the four edge types to their names and back, and turns a raw index into a type only when
 * the name table has an entry for it.
 */
#include "graph/edge.hpp"

#include <array>
#include <cstring>

namespace zelk_core {

namespace {
// Listed in enum order, so each type's value is its index here.
constexpr std::array<std::string_view, 4> kNames = {"Generic", "PathogenLink", "Trajectory", "TestResult"};
}

std::string_view edge_type_name(EdgeType t) { return kNames[static_cast<std::uint32_t>(t)]; }

std::optional<EdgeType> edge_type_from_name(std::string_view name) {
    for (std::uint32_t i = 0; i < kNames.size(); ++i)
        if (kNames[i] == name) return static_cast<EdgeType>(i);
    return std::nullopt;
}

// For example 3 gives TestResult and 4 gives nothing.
std::optional<EdgeType> edge_type_from_index(std::uint32_t index) {
    if (index >= kNames.size()) return std::nullopt;
    return static_cast<EdgeType>(index);
}

bool Edge::operator==(const Edge& o) const {
    // Weights are compared by their bits so that a NaN weight equals itself.
    return source == o.source && target == o.target && edge_type == o.edge_type &&
           std::memcmp(&weight, &o.weight, sizeof weight) == 0;
}

}  // namespace zelk_core
