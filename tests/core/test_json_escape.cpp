#include <cstdio>
#include <random>
#include <string>
#include <string_view>

#include "check.hpp"
#include "json/json_writer.hpp"

using namespace zelk_core;

namespace {

// The plain byte-at-a-time rendering the fast scan must match.
std::string reference_quote(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

std::size_t reference_next(std::string_view s, std::size_t from) {
    for (std::size_t i = from; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == '"' || c == '\\') return i;
    }
    return s.size();
}

// What write_json_string puts in a buffer of json_string_size bytes; the
// size must be exact, so the buffer is that size and must end up full.
std::string written(std::string_view s) {
    std::string buf(json_string_size(s), '\0');
    char* end = write_json_string(buf.data(), s);
    if (end != buf.data() + buf.size()) return "size mismatch";
    return buf;
}

}  // namespace

TEST(json_escape_every_byte_at_every_position) {
    // Each byte value alone and at each offset of a 40-byte clean run, so it
    // lands in every lane of a wide compare and in the tail.
    for (int b = 0; b < 256; ++b) {
        for (std::size_t at = 0; at < 40; ++at) {
            std::string s(40, 'a');
            s[at] = static_cast<char>(b);
            std::string got;
            append_json_string(got, s);
            CHECK_EQ(got, reference_quote(s));
            CHECK_EQ(written(s), got);
            CHECK_EQ(next_json_escape(s, 0), reference_next(s, 0));
        }
    }
}

TEST(json_escape_matches_reference_on_random_strings) {
    CHECK_EQ(written(std::string_view()), "\"\"");  // no bytes at all, not even a pointer
    std::mt19937_64 rng(12345);
    for (int round = 0; round < 20000; ++round) {
        const std::size_t len = rng() % 70;
        const unsigned density = static_cast<unsigned>(rng() % 4);  // how often a byte is drawn from all 256
        std::string s(len, ' ');
        for (auto& ch : s) {
            if (density == 0 || rng() % (density * 8) == 0)
                ch = static_cast<char>(rng() & 0xFF);
            else
                ch = static_cast<char>('a' + rng() % 26);
        }
        std::string got = "prefix";
        append_json_string(got, s);
        CHECK_EQ(got, "prefix" + reference_quote(s));
        CHECK_EQ(written(s), reference_quote(s));
        for (std::size_t from = 0; from <= len; from += 1 + rng() % 5)
            CHECK_EQ(next_json_escape(s, from), reference_next(s, from));
    }
}
