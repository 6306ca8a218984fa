#include "json/json_writer.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "json/decimal_digits.hpp"
#include "json/float32_digits.hpp"
#include "json/score_digits.hpp"

namespace zelk_core {

namespace {

// Lays out the shortest digits d1..dn of a value 0.d1..dn x 10^k.
char* layout(char* out, bool negative, const char* digits, int n, int k) {
    auto put = [&](const char* from, int count) {
        std::memcpy(out, from, static_cast<std::size_t>(count));
        out += count;
    };
    auto zeros = [&](int count) {
        std::memset(out, '0', static_cast<std::size_t>(count));
        out += count;
    };
    if (negative) *out++ = '-';
    if (n <= k && k <= 21) {
        put(digits, n);
        zeros(k - n);
        put(".0", 2);
    } else if (0 < k && k <= 21) {
        put(digits, k);
        *out++ = '.';
        put(digits + k, n - k);
    } else if (-6 < k && k <= 0) {
        put("0.", 2);
        zeros(-k);
        put(digits, n);
    } else {
        *out++ = digits[0];
        if (n > 1) {
            *out++ = '.';
            put(digits + 1, n - 1);
        }
        *out++ = 'e';
        out = std::to_chars(out, out + 8, k - 1).ptr;
    }
    return out;
}

// The magnitudes whose shortest form is positional whenever to_chars picks
// positional digits (see write_double).
bool in_plain_range(double v) {
    const double magnitude = v < 0 ? -v : v;
    return magnitude >= 1e-4 && magnitude < 1e15;
}

// Whether [out, end) holds an 'e' and a '.': the text is at most 24 bytes in
// a room of kMaxNumberChars, so two 16-byte compares see it all (the bytes
// past `end` are masked off).
std::pair<bool, bool> find_exponent_and_point(const char* out, const char* end) {
    const auto size = static_cast<unsigned>(end - out);
#if defined(__SSE2__)
    static_assert(kMaxNumberChars >= 32);
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(out));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(out + 16));
    auto mask_of = [&](char c) {
        const __m128i v = _mm_set1_epi8(c);
        return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(lo, v))) |
               static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(hi, v))) << 16;
    };
    const std::uint32_t live = size >= 32 ? ~std::uint32_t{0} : (std::uint32_t{1} << size) - 1;
    return {(mask_of('e') & live) != 0, (mask_of('.') & live) != 0};
#else
    return {std::memchr(out, 'e', size) != nullptr, std::memchr(out, '.', size) != nullptr};
#endif
}

}  // namespace

char* write_double(char* out, double v) {
    auto put = [&](std::string_view text) {
        std::memcpy(out, text.data(), text.size());
        return out + text.size();
    };
    if (!std::isfinite(v)) return put("null");
    if (v == 0) return put(std::signbit(v) ? "-0.0" : "0.0");
    // From 1e-4 up to 1e15 (below which a double holds every integer) the
    // layout is always the positional one, and the plain shortest form gives
    // exactly it when it picks positional digits (an integer lacks only the
    // ".0"). Past that bound it would print an integer's exact digits instead
    // of the shortest ones and zeros. This spares parsing the exponent back
    // for the common numbers.
    // The digits go straight to `out` (it has room for kMaxNumberChars);
    // an exponent form found there is overwritten below.
    if (in_plain_range(v)) {
        char* end = std::to_chars(out, out + kMaxNumberChars, v).ptr;
        const auto [exponent, point] = find_exponent_and_point(out, end);
        if (!exponent) {
            if (!point) end = std::copy_n(".0", 2, end);
            return end;
        }
    }
    // Scientific form gives the shortest round-trip digits as d.ddde[+-]x.
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v < 0 ? -v : v, std::chars_format::scientific);
    const char* e = static_cast<const char*>(std::memchr(buf, 'e', static_cast<std::size_t>(r.ptr - buf)));
    char digits[32];
    int n = 0;
    for (const char* p = buf; p < e; ++p)
        if (*p != '.') digits[n++] = *p;
    int exp10 = 0;
    const char* q = e + 1;
    if (*q == '+') ++q;
    std::from_chars(q, r.ptr, exp10);
    return layout(out, v < 0, digits, n, exp10 + 1);
}

void append_double(std::string& out, double v) {
    char buf[kMaxNumberChars];
    out.append(buf, write_double(buf, v));
}
void append_float32(std::string& out, float v) {
    char buf[kMaxNumberChars];
    out.append(buf, write_float32(buf, v));
}

char* write_float32(char* out, float v) {
    // Embeddings are most of the numbers written, and their signs, digits
    // and layouts fall at random. So a 32-bit float's digits come from
    // shortest_float32_digits (to_chars' digits, in well under its time,
    // without branches on the value), and the two usual layouts are written
    // by one set of copies of fixed size, which may spill past the number's
    // end (within kMaxNumberChars of `out`).
    if (!std::isfinite(v)) return std::copy_n("null", 4, out);
    if (v == 0) return std::signbit(v) ? std::copy_n("-0.0", 4, out) : std::copy_n("0.0", 3, out);
    *out = '-';
    out += std::signbit(v) ? 1 : 0;
    const Float32Digits d = shortest_float32_digits(v);
    // The digits after nine zeros, so that a run of zeros before them can be
    // copied from the same place.
    char zeros_and_digits[48];
    std::memset(zeros_and_digits, '0', sizeof zeros_and_digits);
    nine_digits(zeros_and_digits + 9, d.digits);
    const int n = digit_count(d.digits);
    const int k = d.exponent + n;  // the value is 0.d1..dn x 10^k
    if (-6 < k && k < n) {
        // Positional with a fraction: "0.", -k zeros and the digits when
        // k <= 0, else the digits with the point after the k-th. Either way
        // the text after the point is the last n - k characters of
        // zeros_and_digits, and the text before it the `whole` characters
        // before those (a single "0" when k <= 0).
        const int fraction = n - k;
        const int whole = k > 0 ? k : 1;
        const char* point = zeros_and_digits + 18 - fraction;
        std::memcpy(out, point - whole, 8);
        out[whole] = '.';
        std::memcpy(out + whole + 1, point, 16);
        return out + whole + 1 + fraction;
    }
    return layout(out, false, zeros_and_digits + 18 - n, n, k);
}

char* write_float32_list(char* out, const float* v, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        if (i) *out++ = ',';
        out = write_float32(out, v[i]);
    }
    return out;
}

char* write_score(char* out, double score) {
    // From 0.1 up to 1 the shortest digits always come in positional form
    // "0.d...d" (shorter than any exponent form), which is what write_double
    // makes of them.
    if (score >= 0.1 && score < 1.0) return write_unit_fraction(out, score);
    return write_double(out, score);
}

std::size_t next_json_escape(std::string_view s, std::size_t from) {
    const char* p = s.data();
    std::size_t i = from;
    const std::size_t n = s.size();
#if defined(__SSE2__)
    // Sixteen bytes at a time: a byte needs an escape when it is '"', '\\'
    // or below 0x20 (an unsigned compare: min(b, 0x1f) == b).
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i control = _mm_set1_epi8(0x1f);
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                         _mm_cmpeq_epi8(_mm_min_epu8(v, control), v));
        const int mask = _mm_movemask_epi8(hit);
        if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    }
#endif
    for (; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(p[i]);
        if (c < 0x20 || c == '"' || c == '\\') return i;
    }
    return n;
}

void append_json_string(std::string& out, std::string_view s) {
    static const char* hex = "0123456789abcdef";
    out += '"';
    std::size_t run = 0;  // start of the pending run of bytes that need no escape
    for (std::size_t i = next_json_escape(s, 0); i < s.size(); i = next_json_escape(s, run)) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        out.append(s.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 15];
        }
    }
    out.append(s.data() + run, s.size() - run);
    out += '"';
}

std::size_t json_string_size(std::string_view s) {
    std::size_t size = s.size() + 2;
    for (std::size_t i = next_json_escape(s, 0); i < s.size(); i = next_json_escape(s, i + 1)) {
        switch (s[i]) {
            case '"': case '\\': case '\b': case '\f': case '\n': case '\r': case '\t': size += 1; break;
            default: size += 5;
        }
    }
    return size;
}

char* write_json_string(char* out, std::string_view s) {
    static const char* hex = "0123456789abcdef";
    auto put = [&](const char* from, std::size_t count) {
        if (count == 0) return;  // an empty text may have no bytes at all
        std::memcpy(out, from, count);
        out += count;
    };
    *out++ = '"';
    std::size_t run = 0;
    for (std::size_t i = next_json_escape(s, 0); i < s.size(); i = next_json_escape(s, run)) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        put(s.data() + run, i - run);
        run = i + 1;
        *out++ = '\\';
        switch (c) {
            case '"': *out++ = '"'; break;
            case '\\': *out++ = '\\'; break;
            case '\b': *out++ = 'b'; break;
            case '\f': *out++ = 'f'; break;
            case '\n': *out++ = 'n'; break;
            case '\r': *out++ = 'r'; break;
            case '\t': *out++ = 't'; break;
            default:
                put("u00", 3);
                *out++ = hex[c >> 4];
                *out++ = hex[c & 15];
        }
    }
    put(s.data() + run, s.size() - run);
    *out++ = '"';
    return out;
}

JsonWriter& JsonWriter::int64(std::int64_t v) {
    sep();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
    return *this;
}

JsonWriter& JsonWriter::uint64(std::uint64_t v) {
    sep();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
    return *this;
}

}  // namespace zelk_core
