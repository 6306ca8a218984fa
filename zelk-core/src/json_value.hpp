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

#include "json_writer.hpp"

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

// Sorts members by key and keeps the last of each repeated key.
void normalise_object(JsonValue::Object& obj);

}  // namespace zelk_core
