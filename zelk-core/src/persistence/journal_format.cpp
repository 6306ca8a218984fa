/*
 * Encodes and checks the journal's bytes: a file header and framed records, each ending in an
 * XXH3-64 checksum. RecordWriter builds a record in a caller's string, leaving the length blank
 * until finish() fills it and appends the checksum over head and body. read_record() validates one
 * frame at an offset and returns its body. read_insert, read_write and read_remove parse a body
 * with BodyReader, rejecting any count, length or leftover byte that does not fit exactly.
 */
#include "persistence/journal_format.hpp"

#include <bit>
#include <cstring>

// The checksums are computed inline, vectorised for this target, rather than
// by the shared library's generic build: a log's record is hashed on every
// write, and the library's scalar loop was a fifth of the journal's cost.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include "persistence/le_bytes.hpp"
#include "persistence/snapshot_common.hpp"
#include "persistence/snapshot_binary.hpp"

namespace zelk_core::journal {

namespace {

using le_bytes::get;
using le_bytes::put;

// Reads a body field by field; any read past its end marks it bad.
class BodyReader {
public:
    explicit BodyReader(std::string_view body) : body_(body) {}
    bool has(std::size_t n) const { return !bad_ && body_.size() - at_ >= n; }
    std::uint32_t u32() { return take<std::uint32_t>(); }
    std::uint64_t u64() { return take<std::uint64_t>(); }
    NodeKey key() {
        NodeKey k;
        k.idx = u32();
        k.version = u32();
        return k;
    }
    std::string_view str() {
        // A string is a 64-bit length then its bytes; a length past the end marks the body bad and
        // yields an empty view.
        const std::uint64_t n = u64();
        if (!has(n)) {
            bad_ = true;
            return {};
        }
        std::string_view s = body_.substr(at_, n);
        at_ += n;
        return s;
    }
    std::string_view rest() {
        std::string_view s = body_.substr(at_);
        at_ = body_.size();
        return s;
    }
    // Whether every field was there and nothing is left over.
    bool whole() const { return !bad_ && at_ == body_.size(); }

private:
    template <class U>
    U take() {
        // A short read returns 0 and marks the body bad, so callers read on and check once at the
        // end.
        if (!has(sizeof(U))) {
            bad_ = true;
            return 0;
        }
        U v = get<U>(body_, at_);
        at_ += sizeof(U);
        return v;
    }
    std::string_view body_;
    std::size_t at_ = 0;
    bool bad_ = false;
};

// Only kinds 1 to 3 are accepted; any other byte makes read_record treat the frame as no record.
bool known_kind(std::uint8_t k) { return k >= 1 && k <= 3; }

}  // namespace

std::string encode_header(const Header& h) {
    std::string out(kMagic);
    put(out, h.generation);
    put(out, h.first_sequence);
    // decode_header reads generation at byte 8, first sequence at 16 and this checksum at 24,
    // taken over the 24 bytes before it.
    put<std::uint64_t>(out, XXH3_64bits(out.data(), out.size()));
    return out;
}

std::optional<Header> decode_header(std::string_view bytes) {
    if (bytes.size() < kHeaderSize || bytes.substr(0, kMagic.size()) != kMagic) return std::nullopt;
    if (get<std::uint64_t>(bytes, 24) != XXH3_64bits(bytes.data(), 24)) return std::nullopt;
    return Header{get<std::uint64_t>(bytes, 8), get<std::uint64_t>(bytes, 16)};
}

RecordWriter::RecordWriter(std::string& out, Kind kind, std::uint64_t sequence) : out_(out) {
    out_.clear();
    put<std::uint32_t>(out_, 0);  // the length, filled in by finish()
    out_.push_back(static_cast<char>(kind));
    put(out_, sequence);
}

void RecordWriter::u32(std::uint32_t v) { put(out_, v); }
void RecordWriter::u64(std::uint64_t v) { put(out_, v); }
void RecordWriter::key(NodeKey k) {
    u32(k.idx);
    u32(k.version);
}
void RecordWriter::str(std::string_view s) {
    u64(s.size());
    out_.append(s);
}
void RecordWriter::node(const Node& n) { append_binary_node(n, out_); }

void RecordWriter::finish() {
    const std::size_t body = out_.size() - kRecordHead;
    // read_record rejects a length over kMaxBody, so such a record is refused here rather than
    // written.
    if (body > kMaxBody) throw std::length_error("a journal record this large cannot be framed");
    const auto length = static_cast<std::uint32_t>(body);
    std::memcpy(out_.data(), &length, sizeof length);
    put<std::uint64_t>(out_, XXH3_64bits(out_.data(), out_.size()));
}

std::optional<Record> read_record(std::string_view data, std::size_t offset) {
    // Checked before any read: the offset lies within data and leaves room for at least an empty
    // record.
    if (offset > data.size() || data.size() - offset < kRecordHead + kRecordTail) return std::nullopt;
    const auto length = get<std::uint32_t>(data, offset);
    const auto kind = static_cast<std::uint8_t>(data[offset + 4]);
    // Length and kind are checked before the size is used, so a garbled length cannot claim past
    // kMaxBody; a length of 20 needs kRecordHead + 20 + kRecordTail bytes from offset.
    if (length > kMaxBody || !known_kind(kind)) return std::nullopt;
    const std::size_t size = kRecordHead + std::size_t{length} + kRecordTail;
    if (data.size() - offset < size) return std::nullopt;
    const std::size_t framed = kRecordHead + length;
    // The checksum follows the body and covers head and body; the sequence sits at offset 5, after
    // the 4-byte length and the kind byte.
    if (get<std::uint64_t>(data, offset + framed) != XXH3_64bits(data.data() + offset, framed)) return std::nullopt;
    return Record{static_cast<Kind>(kind), get<std::uint64_t>(data, offset + 5),
                  data.substr(offset + kRecordHead, length), offset, size};
}

std::optional<InsertBody> read_insert(std::string_view body, std::string& error) {
    BodyReader in(body);
    InsertBody out;
    out.key = in.key();
    // has(0) is false only when the key read ran short.
    if (!in.has(0)) {
        error = "an insert record too short for its key";
        return std::nullopt;
    }
    auto node = decode_binary_node(in.rest(), error);
    if (!node) return std::nullopt;
    out.node = std::move(*node);
    return out;
}

std::optional<WriteBody> read_write(std::string_view body, std::string& error) {
    BodyReader in(body);
    WriteBody out;
    out.actor = in.u64();
    const std::uint32_t count = in.u32();
    // Each write takes at least 24 bytes: no count can claim more than that.
    if (!in.has(std::size_t{count} * 24)) {
        error = "a write record whose count exceeds its bytes";
        return std::nullopt;
    }
    // Example: a count of 3 needs 72 bytes left, each write being an 8-byte key and two 8-byte
    // lengths, so reserve() cannot be sized by a forged count.
    out.writes.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        const NodeKey k = in.key();
        const std::string_view key = in.str();
        const std::string_view value = in.str();
        // Texts are UTF-8 wherever they come from, as a snapshot's are.
        if (!valid_utf8(key) || !valid_utf8(value)) {
            error = "a write record with text that is not UTF-8";
            return std::nullopt;
        }
        out.writes.push_back(GraphArena::PropertyWrite{k, key, value});
    }
    const std::uint32_t marked = in.u32();
    // The marker flag is 0 or 1; a 1 is followed by its key and value.
    if (marked == 1) {
        const NodeKey k = in.key();
        out.marker = MarkerWrite{k, static_cast<std::int64_t>(in.u64())};
    }
    if (marked > 1 || !in.whole()) {
        error = "a write record whose fields do not fill it";
        return std::nullopt;
    }
    return out;
}

std::optional<std::vector<NodeKey>> read_remove(std::string_view body, std::string& error) {
    BodyReader in(body);
    const std::uint32_t count = in.u32();
    // Each key is 8 bytes: a count of 3 needs 24 bytes, so reserve() is bounded by the body's
    // size.
    if (!in.has(std::size_t{count} * 8)) {
        error = "a removal record whose count exceeds its bytes";
        return std::nullopt;
    }
    std::vector<NodeKey> keys;
    keys.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) keys.push_back(in.key());
    if (!in.whole()) {
        error = "a removal record of the wrong size";
        return std::nullopt;
    }
    return keys;
}

}  // namespace zelk_core::journal
