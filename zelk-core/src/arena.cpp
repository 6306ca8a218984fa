#include "arena.hpp"

namespace zelk_core {

std::optional<NodeKey> GraphArena::find_by_key_text(std::string_view text) const {
    // Key texts are canonical, so a text names a live node exactly when it
    // parses back to a key that resolves: no need to format every key.
    auto key = parse_key_text(text);
    if (!key || !nodes.get(*key)) return std::nullopt;
    return key;
}

}  // namespace zelk_core
