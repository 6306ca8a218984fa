#pragma once
// The binary snapshot: every field of the arena in declared order, fixed-width
// little-endian integers and floats, 64-bit lengths and counts, one byte for
// an optional value's presence, no header and no padding; then a trailer that
// lets a damaged file be told from a good one.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "graph/arena.hpp"
#include "persistence/byte_source.hpp"

namespace zelk_core {

// A snapshot ends with 16 bytes: these 8, then the XXH3 64-bit hash (seed 0,
// little-endian) of every byte before them. A single flipped bit anywhere
// else would otherwise load as a slightly different graph.
inline constexpr std::string_view kTrailerMagic{"ZELKXXH3", 8};
inline constexpr std::size_t kTrailerSize = 16;

inline constexpr std::string_view kChecksumMismatch =
    "checksum mismatch: the bytes before the trailer are not the ones it was written for";

// The hash a trailer holds, when the 16 bytes at `tail` are a trailer.
std::optional<std::uint64_t> trailer_hash(const unsigned char* tail);

// The exact number of bytes `write_binary_snapshot` produces, trailer included.
std::size_t binary_snapshot_size(const GraphArena& arena);

// Takes the next piece of a snapshot being written; false stops the writing.
using BinaryPieceWriter = std::function<bool(const unsigned char* piece, std::size_t size)>;

// Writes the snapshot, trailer included, through `buffer` (at least 16
// bytes): each time it is full its bytes go to `write`, so a snapshot of any
// size needs no more memory than the buffer. Every piece of the body but its
// last is the whole buffer, and the trailer comes on its own, last. Whether
// `write` took every piece (it is not called again once it refuses one).
bool write_binary_snapshot(const GraphArena& arena, std::span<unsigned char> buffer, const BinaryPieceWriter& write);

// The snapshot as one buffer (sized first, then filled).
std::vector<unsigned char> encode_binary_snapshot(const GraphArena& arena);

// Decodes an arena, ready for use (its secondary index built). Data whose
// last 16 bytes are a trailer is refused with kChecksumMismatch unless the
// hash matches, and otherwise decoded without those bytes; data without one
// is decoded whole. Either way the arena must end exactly where the data
// (without its trailer) ends; bytes left over are a fault. On any fault of
// the input (premature end, a bad option byte, an unknown edge type, text
// that is not UTF-8, a length or count larger than what is left, a malformed
// table) the result is nothing and `error` says what went wrong. Never
// allocates for a length or count the input cannot back with bytes.
std::optional<GraphArena> decode_binary_snapshot(std::string_view data, std::string& error);

// As above, for the `size` bytes `reader` supplies, read as decoding goes
// rather than held whole (the trailer is looked at first, with read_at); the
// result and every message are the same as for those bytes held whole. A
// reader that ends early ends the data there; one that fails ends the decode
// (the reader knows why).
std::optional<GraphArena> decode_binary_snapshot(ByteSource& reader, std::size_t size, std::string& error);

// One node as the snapshot encodes it, appended to `out` (the journal records
// inserted nodes so).
void append_binary_node(const Node& node, std::string& out);
// A node encoded by append_binary_node, which must fill `data` exactly;
// nothing (and `error` set) for any fault, as for a whole snapshot.
std::optional<Node> decode_binary_node(std::string_view data, std::string& error);

}  // namespace zelk_core
