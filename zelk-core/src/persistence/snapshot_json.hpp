#pragma once
// The JSON snapshot: one compact line, records with their fields in declared
// order, actors as decimal strings, 32-bit floats in their shortest round-trip
// form and non-finite floats as null.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "graph/arena.hpp"

namespace zelk_core {

// The text of a JSON snapshot whose deferred-remove tables are non-empty
// cannot exist: their keys are clocks, and JSON object keys are strings.
inline constexpr std::string_view kKeyMustBeString = "key must be a string";

// The arena as JSON text, handed to `sink` in consecutive pieces of about
// `piece_bytes` (a node with its embedding is about 10 KB) as it is
// rendered, so that a caller can write it out while the rest is formatted
// (the text does not depend on the piece size or the threads). The pieces
// are rendered on up to `threads` threads (0: scan_threads()), a few pieces
// ahead of the one being written, and `sink` is called for one piece at a
// time, in order, from any of them. The sink may keep a piece's text by
// swapping the string with a buffer of its own (which is cleared and
// rendered into later), so that no piece is copied on its way out. Returns
// false with `error` set to kKeyMustBeString, before any piece, when any
// property map (or any of its sets) has a non-empty deferred table; false as
// soon as `sink` returns false (no piece is handed over after that).
bool arena_to_json_pieces(const GraphArena& arena, std::string& error,
                          const std::function<bool(std::string&)>& sink, std::size_t piece_bytes = 4u << 20,
                          std::size_t threads = 0);

// What a null in a node's "embedding" array loads as: the quiet NaN. Files
// are written with null for every non-finite value there.
inline constexpr std::uint32_t kNullEmbeddingBits = 0x7FC00000u;

// Decodes an arena from JSON text. Keys of a record may come in any order and
// unknown keys are skipped; a missing required field, a field given twice, a
// wrong type, an out-of-range or fractional integer, a wrong element count or
// an unknown edge type name is refused with a message that names the line and
// column; null inside "embedding" is kNullEmbeddingBits, and refused anywhere
// else a number is expected. Nesting of any depth is handled without recursion.
std::optional<GraphArena> decode_json_snapshot(std::string_view text, std::string& error);

}  // namespace zelk_core
