// The non-ASCII half of the tokeniser, on ICU.

#include "retrieval/tokenizer.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace zelk_core {
namespace detail {
namespace {

bool is_alphanumeric(UChar32 c) {
    if (u_isUAlphabetic(c)) return true;
    switch (u_charType(c)) {
        case U_DECIMAL_DIGIT_NUMBER:
        case U_LETTER_NUMBER:
        case U_OTHER_NUMBER:
            return true;
        default:
            return false;
    }
}

// Lowercases `chunk` with the root locale's full mapping into scratch.lowered
// and returns it. Ill-formed UTF-8 is copied through by ICU unchanged (the
// scan below then drops it); should ICU fail outright, the chunk is scanned
// as it is.
std::string_view lowercase(std::string_view chunk, TokenScratch& scratch) {
    scratch.lowered.clear();
    icu::StringByteSink<std::string> sink(&scratch.lowered);
    UErrorCode status = U_ZERO_ERROR;
    icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(chunk.data(), static_cast<int32_t>(chunk.size())), sink,
                              nullptr, status);
    if (U_FAILURE(status)) return chunk;
    return scratch.lowered;
}

// Scans lowercased text: White_Space ends the token being built, Alphabetic
// and numeric characters join it, everything else (ill-formed bytes included)
// is dropped. The token of the last word is left in scratch.token unflushed,
// so that a piece cut into chunks keeps its tokens whole.
void scan(std::string_view lowered, TokenScratch& scratch, absl::FunctionRef<void(std::string_view)> emit) {
    const auto* cls = kByteClasses.cls;
    const char* s = lowered.data();
    const auto length = static_cast<int32_t>(lowered.size());
    std::string& tok = scratch.token;
    int32_t i = 0;
    while (i < length) {
        const std::uint8_t k = cls[static_cast<unsigned char>(s[i])];
        if (k != kNonAscii) {
            if (k == kKeep) tok.push_back(s[i]);
            else if (k == kUpper) tok.push_back(static_cast<char>(s[i] + ('a' - 'A')));  // only if ICU failed
            else if (k == kSpace && !tok.empty()) {
                emit(std::string_view(tok));
                tok.clear();
            }
            ++i;
            continue;
        }
        const int32_t start = i;
        UChar32 c;
        // ICU's decoding macro narrows ints internally; the narrowing is its own.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wconversion"
        U8_NEXT(s, i, length, c);
#pragma GCC diagnostic pop
        if (c < 0) continue;  // ill-formed sequence
        if (u_isUWhiteSpace(c)) {
            if (!tok.empty()) {
                emit(std::string_view(tok));
                tok.clear();
            }
        } else if (is_alphanumeric(c)) {
            tok.append(s + start, static_cast<std::size_t>(i - start));
        }
    }
}

}  // namespace

void tokenize_unicode_piece(std::string_view piece, TokenScratch& scratch,
                            absl::FunctionRef<void(std::string_view)> emit, std::size_t max_chunk) {
    if (max_chunk < 4) max_chunk = 4;  // room for one whole character
    scratch.token.clear();
    while (!piece.empty()) {
        std::size_t n = piece.size();
        if (n > max_chunk) {
            n = max_chunk;
            // back off to the first byte of a character (at most 3 steps)
            for (int back = 0; back < 3 && (static_cast<unsigned char>(piece[n]) & 0xC0) == 0x80; ++back) --n;
        }
        scan(lowercase(piece.substr(0, n), scratch), scratch, emit);
        piece.remove_prefix(n);
    }
    if (!scratch.token.empty()) {
        emit(std::string_view(scratch.token));
        scratch.token.clear();
    }
}

}  // namespace detail

}  // namespace zelk_core
