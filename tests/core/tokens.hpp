#pragma once
// Test fixture: a text's tokens as a list, as the lexical index takes them
// (the module visits them one by one and never makes the list).

#include <string>
#include <string_view>
#include <vector>

#include "retrieval/tokenizer.hpp"

namespace zelk_core {

inline std::vector<std::string> tokenize(std::string_view text) {
    std::vector<std::string> tokens;
    detail::TokenScratch scratch;
    detail::for_each_token(text, scratch, [&](std::string_view t) { tokens.emplace_back(t); });
    return tokens;
}

}  // namespace zelk_core
