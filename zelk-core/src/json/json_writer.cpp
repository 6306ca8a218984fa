#include "json/json_writer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
// positional digits (see write_float).
template <class F>
bool in_plain_range(F v) {
    const F magnitude = v < 0 ? -v : v;
    return magnitude >= F(1e-4) && magnitude < F(sizeof(F) == 8 ? 1e15 : 1e7);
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

template <class F>
char* write_float(char* out, F v) {
    auto put = [&](std::string_view text) {
        std::memcpy(out, text.data(), text.size());
        return out + text.size();
    };
    if (!std::isfinite(v)) return put("null");
    if (v == 0) return put(std::signbit(v) ? "-0.0" : "0.0");
    // From 1e-4 up to where the type still holds every integer (1e15 for a
    // double, 1e7 for a float) the layout is always the positional one, and
    // the plain shortest form gives exactly it when it picks positional
    // digits (an integer lacks only the ".0"). Past that bound it would print
    // an integer's exact digits instead of the shortest ones and zeros. This
    // spares parsing the exponent back for the common numbers.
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

template <class F>
void append_float(std::string& out, F v) {
    char buf[kMaxNumberChars];
    out.append(buf, write_float(buf, v));
}

}  // namespace

void append_double(std::string& out, double v) { append_float(out, v); }
void append_float32(std::string& out, float v) { append_float(out, v); }
char* write_double(char* out, double v) { return write_float(out, v); }
char* write_float32(char* out, float v) { return write_float(out, v); }

char* write_float32_list(char* out, const float* v, std::size_t n) {
    // Reading back a number just written waits for its bytes to leave the
    // store queue, which cost more than formatting it. So a batch of values
    // is written in to_chars' plain form first, and only then checked; a
    // value whose plain form is not the final one (an exponent form, or an
    // integer without its ".0", both rare in embeddings) has it and every
    // value after it in the batch written again the careful way.
    for (std::size_t i = 0; i < n; i += kFloat32ListBatch) {
        const std::size_t m = std::min(kFloat32ListBatch, n - i);
        std::array<char*, kFloat32ListBatch> starts;
        std::array<bool, kFloat32ListBatch> plain;
        char* p = out;
        for (std::size_t j = 0; j < m; ++j) {
            if (i + j) *p++ = ',';
            starts[j] = p;
            const float x = v[i + j];
            plain[j] = std::isfinite(x) && in_plain_range(x);
            p = plain[j] ? std::to_chars(p, p + kMaxNumberChars, x).ptr : write_float32(p, x);
        }
        std::size_t j = 0;
        for (; j < m; ++j) {
            if (!plain[j]) continue;
            const char* end = j + 1 < m ? starts[j + 1] - 1 : p;
            const auto [exponent, point] = find_exponent_and_point(starts[j], end);
            if (exponent || !point) break;
        }
        if (j < m) {
            p = write_float32(starts[j], v[i + j]);
            for (std::size_t k = j + 1; k < m; ++k) {
                *p++ = ',';
                p = write_float32(p, v[i + k]);
            }
        }
        out = p;
    }
    return out;
}

char* write_score(char* out, double score) {
    // From 0.1 up to 1 the shortest digits always come in positional form
    // "0.d...d" (shorter than any exponent form), which is what write_double
    // makes of them; this spares it looking for an exponent and a point.
    if (score >= 0.1 && score < 1.0) return std::to_chars(out, out + kMaxNumberChars, score).ptr;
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
