#pragma once
// The tokeniser shared by document texts and queries, as a visitor so that
// callers can count tokens without building a list of strings.
//
// A token is what is left of one white-space separated piece of the
// lowercased text after dropping every character that is neither Alphabetic
// nor a number (Nd, Nl, No); empty pieces yield no token.
//
// Text is processed one ASCII-white-space separated piece at a time. That is
// the same as lowercasing the whole text first: the only context-dependent
// rule of the root locale's lowercase mapping (a capital sigma ending a word)
// never looks across white space, which is neither cased nor case-ignorable.
// Pieces made of ASCII bytes only are handled here from a byte table; others
// go through ICU (tokenizer.cpp).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <absl/functional/function_ref.h>

namespace zelk_core::detail {

// Reusable buffers, so tokenising many texts allocates (almost) nothing.
struct TokenScratch {
    std::string token;    // the token being assembled
    std::string lowered;  // ICU's lowercase of a non-ASCII piece
};

// Byte classes of the ASCII fast path.
enum : std::uint8_t {
    kDrop = 0,      // punctuation, symbols, controls that are not white space
    kSpace = 1,     // \t \n \v \f \r and space (ASCII White_Space)
    kKeep = 2,      // a-z 0-9: kept unchanged
    kUpper = 3,     // A-Z: kept, lowercased
    kNonAscii = 4,  // 0x80..0xFF: the piece goes through ICU
};

struct ByteClasses {
    std::uint8_t cls[256];
    constexpr ByteClasses() : cls{} {
        for (int c = 0; c < 256; ++c) {
            std::uint8_t k = kDrop;
            if (c >= 0x80) k = kNonAscii;
            else if (c == ' ' || (c >= 0x09 && c <= 0x0D)) k = kSpace;
            else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) k = kKeep;
            else if (c >= 'A' && c <= 'Z') k = kUpper;
            cls[c] = k;
        }
    }
};
inline constexpr ByteClasses kByteClasses{};

// Longest run of bytes handed to ICU at once (its lengths are 32-bit). Only a
// single piece longer than this, with no ASCII white space in it, is cut,
// at a character boundary.
inline constexpr std::size_t kMaxIcuChunk = std::size_t{1} << 30;

// Tokenises one piece that holds a non-ASCII byte and no ASCII white space.
void tokenize_unicode_piece(std::string_view piece, TokenScratch& scratch,
                            absl::FunctionRef<void(std::string_view)> emit,
                            std::size_t max_chunk = kMaxIcuChunk);

// Calls emit(token) for every token of `text`, in text order, repeats kept.
// The view passed to emit is valid only during the call.
template <class Emit>
void for_each_token(std::string_view text, TokenScratch& scratch, Emit&& emit,
                    std::size_t max_chunk = kMaxIcuChunk) {
    const auto* cls = kByteClasses.cls;
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p != end) {
        while (p != end && cls[static_cast<unsigned char>(*p)] == kSpace) ++p;
        if (p == end) break;
        const char* const start = p;
        std::uint8_t seen = 0;  // bit k set when a byte of class k occurs
        for (; p != end; ++p) {
            std::uint8_t k = cls[static_cast<unsigned char>(*p)];
            if (k == kSpace) break;
            seen = static_cast<std::uint8_t>(seen | (1u << k));
        }
        const std::string_view piece(start, static_cast<std::size_t>(p - start));
        if (seen & (1u << kNonAscii)) {
            tokenize_unicode_piece(piece, scratch, absl::FunctionRef<void(std::string_view)>(emit), max_chunk);
        } else if (seen == (1u << kKeep)) {
            emit(piece);  // already a token: no copy
        } else if (seen & ((1u << kKeep) | (1u << kUpper))) {
            std::string& tok = scratch.token;
            tok.clear();
            for (char c : piece) {
                std::uint8_t k = cls[static_cast<unsigned char>(c)];
                if (k == kKeep) tok.push_back(c);
                else if (k == kUpper) tok.push_back(static_cast<char>(c + ('a' - 'A')));
            }
            emit(std::string_view(tok));
        }
        // a piece of punctuation only yields nothing
    }
}

}  // namespace zelk_core::detail
