// The binary snapshot decoder on arbitrary bytes: a refusal is a short
// message; an accepted arena passes check_arena. The bytes read a piece at a
// time decode exactly as held whole. And the checksum trailer: a mutated
// input almost never carries a valid one, so each input is also sealed here;
// sealed, it must decode exactly as it does bare, and a flipped bit anywhere
// in it or in its hash must be refused as a checksum mismatch.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <xxhash.h>

#include "snapshot_checks.hpp"

namespace {

// Supplies the data in pieces of 1 to 13 bytes.
class Pieces final : public zelk_core::ByteSource {
public:
    explicit Pieces(std::string_view data) : data_(data) {}
    std::optional<std::size_t> read(unsigned char* out, std::size_t max) override {
        std::size_t n = std::min({max, data_.size() - at_, 1 + (at_ * 7) % 13});
        if (n) std::memcpy(out, data_.data() + at_, n);
        at_ += n;
        return n;
    }
    std::optional<std::size_t> read_at(std::size_t offset, unsigned char* out, std::size_t n) override {
        if (offset >= data_.size()) return 0;
        n = std::min(n, data_.size() - offset);
        std::memcpy(out, data_.data() + offset, n);
        return n;
    }

private:
    std::string_view data_;
    std::size_t at_ = 0;
};

// What decoding gives, as text to compare: the error, or the arena re-encoded.
std::string outcome(const std::optional<zelk_core::GraphArena>& arena, const std::string& error) {
    return arena ? "arena " + zelk_fuzz::binary_of(*arena) : "error " + error;
}

std::string whole(std::string_view bytes) {
    std::string error;
    auto arena = zelk_core::decode_binary_snapshot(bytes, error);
    return outcome(arena, error);
}

std::string in_pieces(std::string_view bytes) {
    std::string error;
    Pieces reader(bytes);
    auto arena = zelk_core::decode_binary_snapshot(reader, bytes.size(), error);
    return outcome(arena, error);
}

std::string sealed(std::string_view body) {
    std::string out(body);
    out += zelk_core::kTrailerMagic;
    std::uint64_t hash = XXH3_64bits(body.data(), body.size());
    for (int i = 0; i < 8; ++i) out += static_cast<char>(hash >> (8 * i));
    return out;
}

bool ends_with_magic(std::string_view bytes) {
    using zelk_core::kTrailerSize;
    return bytes.size() >= kTrailerSize &&
           bytes.substr(bytes.size() - kTrailerSize, zelk_core::kTrailerMagic.size()) == zelk_core::kTrailerMagic;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::string error;
    auto arena = zelk_core::decode_binary_snapshot(bytes, error);
    const std::string bare = outcome(arena, error);
    ZELK_FUZZ_REQUIRE(in_pieces(bytes) == bare);
    if (!arena) {
        zelk_fuzz::check_refusal(error, bytes);
    } else {
        zelk_fuzz::check_arena(*arena);
    }

    // An input with a trailer of its own has been checked above; the
    // property below is about data that has none.
    if (ends_with_magic(bytes)) return 0;
    const std::string with_trailer = sealed(bytes);
    ZELK_FUZZ_REQUIRE(whole(with_trailer) == bare);
    ZELK_FUZZ_REQUIRE(in_pieces(with_trailer) == bare);
    const std::string mismatch = "error " + std::string(zelk_core::kChecksumMismatch);
    // One bit of the body (when there is one) and one of the hash, picked
    // from the data so that the fuzzer reaches every place.
    const std::uint64_t pick = XXH3_64bits(data, size);
    if (size > 0) {
        std::string flipped = with_trailer;
        flipped[pick % size] = static_cast<char>(flipped[pick % size] ^ (1 << ((pick >> 32) % 8)));
        ZELK_FUZZ_REQUIRE(whole(flipped) == mismatch);
        ZELK_FUZZ_REQUIRE(in_pieces(flipped) == mismatch);
    }
    std::string bad_hash = with_trailer;
    const std::size_t at = size + zelk_core::kTrailerMagic.size() + (pick >> 40) % 8;
    bad_hash[at] = static_cast<char>(bad_hash[at] ^ (1 << ((pick >> 48) % 8)));
    ZELK_FUZZ_REQUIRE(whole(bad_hash) == mismatch);
    return 0;
}
