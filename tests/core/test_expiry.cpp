/*
 * Checks the strict decimal reader for expiry text, and the rule that decides whether a
 * millisecond expiry is still current, including unreadable text.
 */
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "check.hpp"
#include "expiry.hpp"

using namespace zelk_core;

TEST(expiry_decimal_grammar) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    struct Case {
        std::string_view text;
        std::optional<std::int64_t> value;
    };
    // Accepted forms are one optional sign then ASCII digits, with leading zeros allowed, over the
    // full signed 64-bit range; anything else, including one past either end, gives no value.
    const Case cases[] = {
        {"0", 0},
        {"42", 42},
        {"+42", 42},
        {"-42", -42},
        {"007", 7},
        {"-0", 0},
        {"9223372036854775807", kMax},
        {"-9223372036854775808", kMin},
        {"+9223372036854775807", kMax},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"+-1", std::nullopt},
        {"--1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1.0", std::nullopt},
        {"1e3", std::nullopt},
        {"0x10", std::nullopt},
        {"\xd9\xa3", std::nullopt},  // ARABIC-INDIC DIGIT THREE is not an ASCII digit
    };
    for (const auto& c : cases) {
        auto got = parse_decimal_i64(c.text);
        // Presence is compared first, so a wrong accept or reject fails without reading an empty
        // optional.
        CHECK_EQ(got.has_value(), c.value.has_value());
        if (got && c.value) CHECK_EQ(*got, *c.value);
    }
}

TEST(expiry_boundary_millisecond_is_current) {
    // An expiry equal to now still counts as current; only a strictly earlier one, here 122
    // against 123, has lapsed.
    const std::int64_t now = 1700000000123;
    CHECK(is_current(std::string_view("1700000000123"), now));
    CHECK(is_current(std::string_view("1700000000124"), now));
    CHECK(!is_current(std::string_view("1700000000122"), now));
    CHECK(!is_current(std::string_view("0"), now));
    CHECK(!is_current(std::string_view("-1"), now));
    CHECK(!is_current(std::string_view("+1700000000122"), now));
    // Missing or unreadable expiries never expire.
    CHECK(is_current(std::nullopt, now));
    CHECK(is_current(std::string_view("yesterday"), now));
    // Twenty digits exceed the 64-bit maximum, so the parse fails and the expiry counts as
    // unreadable.
    CHECK(is_current(std::string_view("99999999999999999999"), now));
}
