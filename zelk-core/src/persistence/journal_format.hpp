#pragma once
// The journal's bytes: a file header, then one framed, checksummed record per
// change, in the order the changes were made. ARCHITECTURE.md describes the
// layout byte by byte; this file is the one place that writes and reads it.
//
//     header  := "ZELKJRN1" generation:u64 first_sequence:u64 xxh3:u64
//     record  := length:u32 kind:u8 sequence:u64 body[length] xxh3:u64
//
// All integers are little-endian. A record's checksum is the XXH3-64 (seed 0)
// of its first 13 + length bytes; sequence numbers go up by one from record
// to record, across files too, so a record out of place is told from one in
// place.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "graph/arena.hpp"
#include "memory.hpp"

namespace zelk_core::journal {

inline constexpr std::string_view kMagic{"ZELKJRN1", 8};
inline constexpr std::size_t kHeaderSize = 32;
inline constexpr std::size_t kRecordHead = 13;  // length, kind, sequence
inline constexpr std::size_t kRecordTail = 8;   // checksum
// A record larger than this is damage, not a record (a node is at most a few
// of its texts larger than the texts a caller can pass).
inline constexpr std::uint32_t kMaxBody = 0xFFFFFFF0u;

enum class Kind : std::uint8_t {
    Insert = 1,  // key, then the whole node as the binary snapshot encodes it
    Write = 2,   // actor, count, per write: key, property key, value; then 0, or 1 and a key and its marker
    Remove = 3,  // count, then the keys
};

struct Header {
    std::uint64_t generation = 0;
    std::uint64_t first_sequence = 0;
};

std::string encode_header(const Header& h);
std::optional<Header> decode_header(std::string_view bytes);

// Appends one framed record of `kind` and `sequence` whose body `fill`
// writes into the string it is given.
class RecordWriter {
public:
    // Starts a record in `out` (cleared first).
    RecordWriter(std::string& out, Kind kind, std::uint64_t sequence);
    void u32(std::uint32_t v);
    void u64(std::uint64_t v);
    void key(NodeKey k);
    void str(std::string_view s);
    void node(const Node& n);
    // Fills in the length and appends the checksum; the record is `out`.
    void finish();

private:
    std::string& out_;
};

// One record as read back.
struct Record {
    Kind kind;
    std::uint64_t sequence;
    std::string_view body;
    std::size_t offset;  // where the record starts in the file
    std::size_t size;    // its whole size, frame included
};

// Reads the record at `offset` of `data`; nothing when the bytes there are
// not a whole, intact record (cut short, a length past the end, a checksum
// that does not match, an unknown kind).
std::optional<Record> read_record(std::string_view data, std::size_t offset);

// What a body says, for replay.
struct InsertBody {
    NodeKey key;
    Node node;
};
struct WriteBody {
    Actor actor;
    std::vector<GraphArena::PropertyWrite> writes;  // views into the body
    std::optional<MarkerWrite> marker;
};
std::optional<InsertBody> read_insert(std::string_view body, std::string& error);
std::optional<WriteBody> read_write(std::string_view body, std::string& error);
std::optional<std::vector<NodeKey>> read_remove(std::string_view body, std::string& error);

}  // namespace zelk_core::journal
