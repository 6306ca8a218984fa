#pragma once
// Stored JSON texts (payloads, metrics, insights, cached results) parsed into
// a small tree and written out again in the compact form: integers that fit in
// 64 bits stay integers, other numbers become 64-bit floats, a repeated key
// keeps its last value, and object keys come out in ascending byte order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json_writer.hpp"

namespace zelk_core {

inline constexpr unsigned kMaxJsonDepth = 128;

class JsonValue {
public:
    enum class Kind : std::uint8_t { Null, Bool, Int, Uint, Double, String, Array, Object };
    using Array = std::vector<JsonValue>;
    using Object = std::vector<std::pair<std::string, JsonValue>>;  // ascending keys, unique

    Kind kind = Kind::Null;
    bool b = false;
    std::int64_t i = 0;
    std::uint64_t u = 0;
    double d = 0.0;
    std::string s;
    Array arr;
    Object obj;

    // Defined out of line: clang cannot build the implicit constructor while
    // std::pair<std::string, JsonValue> is still being instantiated.
    JsonValue();

    static JsonValue boolean(bool v) { JsonValue j; j.kind = Kind::Bool; j.b = v; return j; }

    // Member of an object, or nullptr.
    const JsonValue* get(std::string_view key) const;
    // Sets a member of an object, keeping the keys sorted.
    void set(std::string key, JsonValue v);
};

// Parses `text` as exactly one JSON value (white space around it allowed).
// Nothing on any failure, nesting deeper than kMaxJsonDepth included.
std::optional<JsonValue> parse_json(std::string_view text);

void write_json(JsonWriter& w, const JsonValue& v);
std::string to_json_text(const JsonValue& v);

// True when `s` holds a UTF-16 surrogate encoded as if it were a character
// (ED A0..BF xx). RapidJSON 1.1 checks that a "\ud800" escape is followed by
// its low half but writes a lone low half such as "\udc00" out as those three
// bytes, which are not UTF-8; every handler refuses such strings.
bool holds_encoded_surrogate(std::string_view s);

// Converts a number literal that the JSON reader has already checked against
// the grammar (parse with kParseNumbersAsStringsFlag and call this from
// RawNumber): Int or Uint when it is an integer that fits in 64 bits, else
// the correctly rounded Double (a literal too small for a double becomes
// zero). Nothing when its magnitude is too large for a double. RapidJSON
// 1.1's own full-precision conversion is not used because it wraps around on
// literals whose first digits are 18446744073709551615 followed by 5 or more
// (184467440737095516159 came back as -2.0e264).
std::optional<JsonValue> number_from_literal(std::string_view literal);

// Sorts members by key and keeps the last of each repeated key.
void normalise_object(JsonValue::Object& obj);

}  // namespace zelk_core
