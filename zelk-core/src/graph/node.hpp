#pragma once
// The node in which every record lives, and its handle.

#include <array>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "graph/embedding_pool.hpp"
#include "graph/node_fields.hpp"
#include "property_map/compact_map.hpp"

namespace zelk_core {

inline constexpr std::size_t kEmbeddingDims = 768;

struct alignas(embedding_pool::kCellAlign) Embedding {
    std::array<float, kEmbeddingDims> values;
    bool operator==(const Embedding&) const = default;

    // Embeddings live in the pool's slabs (see embedding_pool.hpp).
    static void* operator new(std::size_t, std::align_val_t) { return embedding_pool::allocate(); }
    static void operator delete(void* p, std::align_val_t) noexcept { embedding_pool::release(p); }
};
static_assert(sizeof(Embedding) == embedding_pool::kCellBytes);

// Generational handle of a slot: `version` is odd while the key is live.
struct SlotKey {
    std::uint32_t idx = 0;
    std::uint32_t version = 0;
    bool operator==(const SlotKey&) const = default;
};

struct NodeKey : SlotKey {};
struct EdgeKey : SlotKey {};

// "NodeKey(<idx>v<version>)": the only node handle that crosses the boundary.
std::string key_text(NodeKey key);
// Reads a key text back when it is exactly a text `key_text` could have made
// (no sign, no leading zeros, no blanks, 32-bit fields).
std::optional<NodeKey> parse_key_text(std::string_view text);

struct Node {
    std::uint64_t id = 0;
    OptionalName workspace_id;
    OptionalPoint spatial;
    std::int64_t marker = 0;
    std::unique_ptr<Embedding> embedding;  // absent when null
    CompactMap properties;

    Node() = default;
    Node(Node&&) noexcept = default;
    Node& operator=(Node&&) noexcept = default;
    bool operator==(const Node& other) const;
};

}  // namespace zelk_core
