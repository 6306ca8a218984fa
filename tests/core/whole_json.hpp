#pragma once
// Test fixture: an arena's JSON snapshot text as one string, for tests that
// compare or decode it whole (the module only ever writes it in pieces).

#include <optional>
#include <string>

#include "graph/arena.hpp"
#include "persistence/snapshot_json.hpp"

namespace zelk_core {

// The text arena_to_json_pieces renders, joined; nothing, with `error` set,
// when it refuses the arena.
inline std::optional<std::string> arena_to_json(const GraphArena& arena, std::string& error) {
    std::string text;
    const bool whole = arena_to_json_pieces(
        arena, error,
        [&](std::string& piece) {
            text += piece;
            return true;
        },
        std::size_t{4} << 20, 1);
    if (!whole) return std::nullopt;
    return text;
}

}  // namespace zelk_core
