#pragma once
// Expiry of cached external answers: an entry holds its expiry as decimal
// text (milliseconds since the Unix epoch) and is current until that moment
// has passed.

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zelk_core {

// A signed 64-bit decimal: an optional '+' or '-', then one or more ASCII
// digits and nothing else (no blanks), within range.
inline std::optional<std::int64_t> parse_decimal_i64(std::string_view s) {
    std::string_view digits = s;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    // from_chars accepts a leading '-' but not a '+'.
    std::string_view text = s.front() == '+' ? digits : s;
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

// Current unless the expiry parses and lies before `now`: an expiry equal to
// now is still current, and one that is missing or does not parse never
// expires.
inline bool is_current(std::optional<std::string_view> expires_at, std::int64_t now) {
    if (!expires_at) return true;
    auto expiry = parse_decimal_i64(*expires_at);
    return !(expiry && *expiry < now);
}

}  // namespace zelk_core
