#pragma once
// What both snapshot targets check about a decoded arena and about a refusal.

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "../tests/core/whole_json.hpp"
#include "fuzz_util.hpp"
#include "graph/arena.hpp"
#include "persistence/snapshot_binary.hpp"
#include "persistence/snapshot_json.hpp"

namespace zelk_fuzz {

inline std::string binary_of(const zelk_core::GraphArena& arena) {
    const auto bytes = zelk_core::encode_binary_snapshot(arena);
    ZELK_FUZZ_REQUIRE(bytes.size() == zelk_core::binary_snapshot_size(arena));
    return std::string(bytes.begin(), bytes.end());
}

// The JSON snapshot writes non-finite floats as null. Inside an embedding
// null reads back as the quiet NaN; anywhere else it cannot be read back.
inline bool has_non_finite_float(const zelk_core::GraphArena& arena, bool in_embeddings) {
    for (const auto& s : arena.nodes.slots()) {
        if (!s.value) continue;
        if (s.value->spatial)
            for (float f : *s.value->spatial)
                if (!std::isfinite(f)) return true;
        if (in_embeddings && s.value->embedding)
            for (float f : s.value->embedding->values)
                if (!std::isfinite(f)) return true;
    }
    for (const auto& s : arena.edges.slots())
        if (s.value && !std::isfinite(s.value->weight)) return true;
    return false;
}

// Every embedding of `loaded` is the one of `original`, bit for bit, with
// each non-finite value read back as the quiet NaN.
inline bool embeddings_read_back(const zelk_core::GraphArena& original, const zelk_core::GraphArena& loaded) {
    const auto& a = original.nodes.slots();
    const auto& b = loaded.nodes.slots();
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].value.has_value() != b[i].value.has_value()) return false;
        if (!a[i].value) continue;
        const auto& ea = a[i].value->embedding;
        const auto& eb = b[i].value->embedding;
        if (!ea != !eb) return false;
        if (!ea) continue;
        for (std::size_t k = 0; k < zelk_core::kEmbeddingDims; ++k) {
            const float want = std::isfinite(ea->values[k]) ? ea->values[k]
                                                            : std::bit_cast<float>(zelk_core::kNullEmbeddingBits);
            if (std::bit_cast<std::uint32_t>(eb->values[k]) != std::bit_cast<std::uint32_t>(want)) return false;
        }
    }
    return true;
}

// A refusal is a short line of UTF-8 that quotes at most a short excerpt of
// the input (a snapshot holds token hashes and e-mail addresses).
inline void check_refusal(const std::string& error, std::string_view input) {
    ZELK_FUZZ_REQUIRE(!error.empty());
    ZELK_FUZZ_REQUIRE(is_utf8(error), error);
    ZELK_FUZZ_REQUIRE(error.find('\n') == std::string::npos, error);
    ZELK_FUZZ_REQUIRE(error.size() <= 300, error);
    ZELK_FUZZ_REQUIRE(!copies_run_of(error, input, 49), error);
}

// A decoded arena is well formed: it encodes to both formats, and each
// encoding decodes to an arena with the very same binary encoding (the JSON
// one unless a float is not finite: in an embedding it reads back as the
// quiet NaN, anywhere else its JSON text cannot be read back, as documented).
// The tables also keep working: an insert after the load takes the highest
// free slot that is not retired (version 0), or a new one.
inline void check_arena(zelk_core::GraphArena& arena) {
    using namespace zelk_core;
    const std::string bin = binary_of(arena);
    std::string error;
    auto again = decode_binary_snapshot(bin, error);
    ZELK_FUZZ_REQUIRE(again.has_value(), error);
    ZELK_FUZZ_REQUIRE(binary_of(*again) == bin);

    auto json = arena_to_json(arena, error);
    if (!json) {
        ZELK_FUZZ_REQUIRE(error == kKeyMustBeString, error);
    } else {
        ZELK_FUZZ_REQUIRE(is_utf8(*json));
        auto from_json = decode_json_snapshot(*json, error);
        if (!from_json) {
            ZELK_FUZZ_REQUIRE(has_non_finite_float(arena, false), error);
        } else {
            ZELK_FUZZ_REQUIRE(!has_non_finite_float(arena, false));
            if (!has_non_finite_float(arena, true))
                ZELK_FUZZ_REQUIRE(binary_of(*from_json) == bin);
            else
                ZELK_FUZZ_REQUIRE(embeddings_read_back(arena, *from_json));
            std::string error2;
            auto json2 = arena_to_json(*from_json, error2);
            ZELK_FUZZ_REQUIRE(json2 && *json2 == *json);
        }
    }

    std::uint32_t live = 0, highest_free = 0;
    const auto& slots = arena.nodes.slots();
    for (std::uint32_t i = 0; i < slots.size(); ++i) {
        if (slots[i].value) ++live;
        else if (i != 0 && slots[i].version != 0) highest_free = i;
    }
    ZELK_FUZZ_REQUIRE(arena.node_count() == live);
    if (slots.size() >= kMaxSlots && highest_free == 0) return;  // full
    const std::size_t size_before = slots.size();
    const NodeKey k = arena.insert_node(Node{});
    ZELK_FUZZ_REQUIRE(k.idx == (highest_free != 0 ? highest_free : size_before));
    ZELK_FUZZ_REQUIRE((k.version & 1u) == 1u && arena.get_node(k) != nullptr);
    ZELK_FUZZ_REQUIRE(arena.node_count() == live + 1);
    ZELK_FUZZ_REQUIRE(arena.remove_node(k).has_value() && arena.get_node(k) == nullptr);
}

}  // namespace zelk_fuzz
