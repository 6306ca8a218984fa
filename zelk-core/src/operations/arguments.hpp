#pragma once
// The vocabulary every operation shares: the argument types a caller fills
// (strings are views the caller keeps alive for the call) and the forms an
// answer takes. Operations take the part of the memory they need first (a
// const reference when they only read it), then their arguments as one
// struct, and return an answer; they never lock anything themselves.

#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "graph/node.hpp"

namespace zelk_core {

// An embedding argument: exactly kEmbeddingDims finite 32-bit values (the
// caller checks length and values before the operation runs).
struct EmbeddingArg {
    std::vector<float> storage;
    std::span<const float, kEmbeddingDims> values() const {
        return std::span<const float, kEmbeddingDims>(storage.data(), kEmbeddingDims);
    }
};

// A query embedding: at least kEmbeddingDims values, of which the first
// kEmbeddingDims are the ones used, and so the ones that must be finite.
struct QueryEmbeddingArg {
    std::vector<float> storage;
    std::span<const float, kEmbeddingDims> values() const {
        return std::span<const float, kEmbeddingDims>(storage.data(), kEmbeddingDims);
    }
};

// An answer whose text never changes (a string literal): a caller may keep
// one copy of it per text rather than make a new one per call.
struct FixedAnswer {
    std::string_view text;
};

// An answer that is sometimes fixed and sometimes made for the call.
using TextAnswer = std::variant<FixedAnswer, std::string>;

}  // namespace zelk_core
