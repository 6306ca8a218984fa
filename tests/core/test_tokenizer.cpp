// The block scan of the tokeniser against its byte-at-a-time reference, on
// texts built to put piece edges at every place a 64-byte block can cut.

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "retrieval/tokenizer.hpp"

using namespace zelk_core;

namespace {

using Tokens = std::vector<std::string>;

Tokens block_scan(std::string_view text) {
    Tokens out;
    detail::TokenScratch scratch;
    detail::for_each_token(text, scratch, [&](std::string_view t) { out.emplace_back(t); });
    return out;
}

Tokens bytewise(std::string_view text) {
    Tokens out;
    detail::TokenScratch scratch;
    detail::for_each_token_bytewise(text, scratch, [&](std::string_view t) { out.emplace_back(t); });
    return out;
}

bool agree(std::string_view text) {
    Tokens a = block_scan(text), b = bytewise(text);
    if (a == b) return true;
    std::fprintf(stderr, "  scans disagree on a text of %zu bytes\n", text.size());
    return false;
}

}  // namespace

TEST(tokenize_block_scan_edges) {
    // one long piece and single pieces ending on, before and after each
    // block edge; plain, upper-case, punctuated and non-ASCII
    for (std::string word : {"x", "abc", "Abc", "a-b", "é", "9z"}) {
        for (std::size_t lead = 0; lead <= 130; ++lead) {
            std::string text(lead, 'q');
            CHECK(agree(text + word));
            CHECK(agree(text + " " + word));
            CHECK(agree(std::string(lead, ' ') + word + "\t"));
            CHECK(agree(std::string(lead, ' ') + word));
        }
    }
    CHECK(block_scan(std::string(64, 'a')) == Tokens{std::string(64, 'a')});
    CHECK(block_scan(std::string(63, 'a') + "B" + std::string(70, 'c')) ==
          Tokens{std::string(63, 'a') + "b" + std::string(70, 'c')});
    CHECK(block_scan(std::string(64, ' ')).empty());
    CHECK(block_scan(std::string(129, '\n')).empty());
    CHECK(block_scan(std::string(200, '!')).empty());
    CHECK(block_scan(std::string_view("a\0b c", 5)) == (Tokens{"ab", "c"}));  // NUL is dropped, not a separator
}

TEST(tokenize_block_scan_matches_bytewise_on_random_texts) {
    // every byte class in the mix: white space (ASCII and not), letters of
    // both cases, digits, punctuation, controls, multi-byte and broken UTF-8
    const std::vector<std::string_view> parts = {
        " ",  "  ",  "\t", "\n", "\v", "\f", "\r", "a",  "z",   "m",    "0",  "9",    "A",  "Z",    "Q",
        "-",  ",",   "_",  "'",  "\x1c", "\x7f", "\x00", "é",  "ΟΔΟΣ", "İ",  "\xc2\xa0", "東", "\xff", "\xc3", "٣",
        "word", "lowercase", "x7",
    };
    std::mt19937 rng(11);
    int disagreements = 0;
    for (int round = 0; round < 4000; ++round) {
        std::string text;
        const std::size_t pieces = rng() % 90;
        for (std::size_t i = 0; i < pieces; ++i) {
            std::string_view p = parts[rng() % parts.size()];
            if (p.empty()) text.push_back('\0');  // the "\x00" entry reads as empty
            else text += p;
        }
        if (!agree(text)) ++disagreements;
    }
    CHECK_EQ(disagreements, 0);
}
