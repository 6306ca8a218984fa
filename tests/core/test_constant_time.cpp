#include <string>
#include <string_view>

#include "check.hpp"
#include "constant_time.hpp"

using namespace zelk_core;
using namespace std::string_view_literals;

TEST(constant_time_equal_matches_only_identical_bytes) {
    CHECK(constant_time_equal("", ""));
    CHECK(constant_time_equal("0123456789abcdef", "0123456789abcdef"));
    CHECK(constant_time_equal("a\0b"sv, "a\0b"sv));
    CHECK(constant_time_equal("h\xc3\xa9llo", "h\xc3\xa9llo"));

    // A difference anywhere is found: first byte, middle, last byte.
    CHECK(!constant_time_equal("0123456789abcdef", "x123456789abcdef"));
    CHECK(!constant_time_equal("0123456789abcdef", "01234567x9abcdef"));
    CHECK(!constant_time_equal("0123456789abcdef", "0123456789abcdex"));
    // Bytes differing only in the high bit, or in letter case, differ.
    CHECK(!constant_time_equal("\x80", "\x00"sv));
    CHECK(!constant_time_equal("ABC", "abc"));
    // NUL bytes count: an embedded NUL is not a terminator.
    CHECK(!constant_time_equal("a\0b"sv, "a\0c"sv));
}

TEST(constant_time_equal_refuses_other_lengths) {
    CHECK(!constant_time_equal("", "a"));
    CHECK(!constant_time_equal("abc", "ab"));
    CHECK(!constant_time_equal("ab", "abc"));
    CHECK(!constant_time_equal("a"sv, "a\0"sv));  // a prefix is not a match
    std::string long_a(100000, 'x');
    std::string long_b = long_a;
    CHECK(constant_time_equal(long_a, long_b));
    long_b.back() = 'y';
    CHECK(!constant_time_equal(long_a, long_b));
}
