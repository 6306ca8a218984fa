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

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <absl/functional/function_ref.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// One ASCII-white-space separated piece that is not a plain token: drops
// what is neither a letter nor a digit, lowercases, and sends a piece with
// a non-ASCII byte through ICU.
template <class Emit>
void emit_piece(std::string_view piece, TokenScratch& scratch, Emit& emit, std::size_t max_chunk) {
    const auto* cls = kByteClasses.cls;
    std::uint8_t seen = 0;  // bit k set when a byte of class k occurs
    for (char c : piece) seen = static_cast<std::uint8_t>(seen | (1u << cls[static_cast<unsigned char>(c)]));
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

// The same as for_each_token, a byte at a time: the reference the block
// scan below is checked against, and the code where SSE2 is missing.
template <class Emit>
void for_each_token_bytewise(std::string_view text, TokenScratch& scratch, Emit&& emit,
                             std::size_t max_chunk = kMaxIcuChunk) {
    const auto* cls = kByteClasses.cls;
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p != end) {
        while (p != end && cls[static_cast<unsigned char>(*p)] == kSpace) ++p;
        if (p == end) break;
        const char* const start = p;
        while (p != end && cls[static_cast<unsigned char>(*p)] != kSpace) ++p;
        emit_piece(std::string_view(start, static_cast<std::size_t>(p - start)), scratch, emit, max_chunk);
    }
}

#if defined(__SSE2__)
// Classifies 64 bytes: bit i of `space` is set when byte i is ASCII white
// space, bit i of `other` when it is neither that nor a-z 0-9.
inline void classify_block(const char* p, std::uint64_t& space, std::uint64_t& other) {
    const __m128i ws_low = _mm_set1_epi8(0x09), ws_span = _mm_set1_epi8(0x0D - 0x09);
    const __m128i blank = _mm_set1_epi8(' ');
    const __m128i a = _mm_set1_epi8('a'), a_span = _mm_set1_epi8('z' - 'a');
    const __m128i zero_digit = _mm_set1_epi8('0'), digit_span = _mm_set1_epi8(9);
    const __m128i zero = _mm_setzero_si128();
    // x - low <= span, unsigned: the saturating difference is zero
    auto within = [&](__m128i x, __m128i low, __m128i span) {
        return _mm_cmpeq_epi8(_mm_subs_epu8(_mm_sub_epi8(x, low), span), zero);
    };
    space = 0;
    other = 0;
    for (int i = 0; i < 4; ++i) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
        const __m128i ws = _mm_or_si128(_mm_cmpeq_epi8(x, blank), within(x, ws_low, ws_span));
        const __m128i plain = _mm_or_si128(within(x, a, a_span), within(x, zero_digit, digit_span));
        const auto ws_bits = static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(ws)));
        const auto known_bits =
            static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_or_si128(ws, plain))));
        space |= ws_bits << (16 * i);
        other |= (~known_bits & 0xFFFFu) << (16 * i);
    }
}
#endif

// Calls emit(token) for every token of `text`, in text order, repeats kept.
// The view passed to emit is valid only during the call.
//
// Where SSE2 is at hand the text is classified 64 bytes at a time into bit
// masks. From the white-space bits come two more masks: where pieces start
// (a byte that is not white space after one that is) and where they end
// (white space after a byte that is not). Pieces alternate start, end,
// start, ..., so the n-th start of a block pairs with its n-th end (after
// the first end, when a piece runs in from the block before); each is taken
// with a count of trailing zeros and cleared with its lowest bit, so finding
// one piece does not wait on finding the one before. A piece with no byte
// outside a-z 0-9 (the common case) is a token as it stands; other pieces
// take the byte-wise path above.
template <class Emit>
void for_each_token(std::string_view text, TokenScratch& scratch, Emit&& emit,
                    std::size_t max_chunk = kMaxIcuChunk) {
#if defined(__SSE2__)
    constexpr std::size_t kNone = ~std::size_t{0};
    const char* const base = text.data();
    const std::size_t n = text.size();
    std::size_t open = kNone;   // where a piece running on from an earlier block starts
    bool open_other = false;    // whether it holds a byte outside a-z 0-9
    std::uint64_t space_before = 1;  // whether the byte before the block is white space (the text's start is)
    auto piece = [&](std::size_t from, std::size_t to, bool other) __attribute__((always_inline)) {
        const std::string_view p(base + from, to - from);
        if (!other) emit(p);
        else emit_piece(p, scratch, emit, max_chunk);
    };
    for (std::size_t block = 0; block < n; block += 64) {
        std::uint64_t space, other;
        if (n - block >= 64) {
            classify_block(base + block, space, other);
        } else if (n >= 64) {
            // the last bytes, classified as the end of the text's last 64
            // bytes; the bits past the end read as white space, which ends
            // the last piece
            const auto k = static_cast<int>(n - block);
            classify_block(base + n - 64, space, other);
            space = space >> (64 - k) | ~std::uint64_t{0} << k;
            other >>= 64 - k;
        } else {
            char tail[64];  // a short text, padded with blanks
            std::memset(tail, ' ', sizeof tail);
            std::memcpy(tail, base + block, n - block);
            classify_block(tail, space, other);
        }
        const std::uint64_t after_space = space << 1 | space_before;  // bit i: byte i - 1 is white space
        std::uint64_t starts = ~space & after_space;
        std::uint64_t ends = space & ~after_space;
        space_before = space >> 63;
        if (open != kNone) {
            if (!ends) {  // no white space in the whole block: the piece runs on
                open_other = open_other || other != 0;
                continue;
            }
            const int e = std::countr_zero(ends);
            ends &= ends - 1;
            piece(open, block + static_cast<std::size_t>(e),
                  open_other || (other & ((std::uint64_t{1} << e) - 1)) != 0);
            open = kNone;
        }
        while (starts) {
            const int s = std::countr_zero(starts);
            starts &= starts - 1;
            if (!ends) {  // the last piece of the block runs on into the next
                open = block + static_cast<std::size_t>(s);
                open_other = (other >> s) != 0;
                break;
            }
            const int e = std::countr_zero(ends);
            ends &= ends - 1;
            piece(block + static_cast<std::size_t>(s), block + static_cast<std::size_t>(e),
                  (other & ((std::uint64_t{1} << e) - (std::uint64_t{1} << s))) != 0);
        }
    }
    if (open != kNone) piece(open, n, open_other);
#else
    for_each_token_bytewise(text, scratch, emit, max_chunk);
#endif
}

}  // namespace zelk_core::detail
