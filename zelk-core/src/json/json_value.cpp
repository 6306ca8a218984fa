/*
 * Parses JSON text into a JsonValue tree and writes trees back out. rapidjson's reader fires
 * events into TreeBuilder, which keeps a stack of open containers and attaches each finished value
 * to the container below it, or makes it the result. Numbers arrive as their literal text and are
 * typed by number_from_literal. Each object is normalised when it closes, so get and set can
 * binary-search its members. Strings or keys holding an encoded surrogate, input nested deeper
 * than kMaxJsonDepth, and anything but white space after the value all make parse_json return
 * nullopt.
 */
#include "json/json_value.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>
#include <rapidjson/stream.h>

#include "json/keyed_pairs.hpp"

namespace zelk_core {

JsonValue::JsonValue() = default;

const JsonValue* JsonValue::get(std::string_view key) const {
    // The binary search needs obj ascending by key, which normalise_object and set both maintain;
    // a missing key gives null.
    auto it = std::lower_bound(obj.begin(), obj.end(), key,
                               [](const auto& m, std::string_view k) { return std::string_view(m.first) < k; });
    return (it != obj.end() && it->first == key) ? &it->second : nullptr;
}

void JsonValue::set(std::string key, JsonValue v) {
    auto it = std::lower_bound(obj.begin(), obj.end(), key,
                               [](const auto& m, const std::string& k) { return m.first < k; });
    // An existing key has its value replaced; a new one goes in at its sorted place, so a key
    // never appears twice.
    if (it != obj.end() && it->first == key)
        it->second = std::move(v);
    else
        obj.insert(it, {std::move(key), std::move(v)});
}

// A UTF-16 surrogate (U+D800 to U+DFFF) written as UTF-8 is 0xED followed by a byte of 0xA0 or
// more; strict UTF-8 forbids these.
bool holds_encoded_surrogate(std::string_view s) {
    for (std::size_t i = 0; i + 1 < s.size(); ++i)
        if (static_cast<unsigned char>(s[i]) == 0xED && static_cast<unsigned char>(s[i + 1]) >= 0xA0) return true;
    return false;
}

std::optional<JsonValue> number_from_literal(std::string_view literal) {
    const char* first = literal.data();
    const char* last = first + literal.size();
    JsonValue j;
    // Only a literal without '.', 'e' or 'E' can be an integer. int64 is tried first, so "-5" is
    // Int, while "18446744073709551615" fits only uint64 and becomes Uint; "18446744073709551616"
    // fits neither and falls through to double.
    if (literal.find_first_of(".eE") == std::string_view::npos) {
        std::int64_t i = 0;
        auto r = std::from_chars(first, last, i);
        if (r.ec == std::errc() && r.ptr == last) {
            j.kind = JsonValue::Kind::Int;
            j.i = i;
            return j;
        }
        std::uint64_t u = 0;
        r = std::from_chars(first, last, u);
        if (r.ec == std::errc() && r.ptr == last) {
            j.kind = JsonValue::Kind::Uint;
            j.u = u;
            return j;
        }
    }
    double d = 0.0;
    auto r = std::from_chars(first, last, d);
    if (r.ec == std::errc() && r.ptr == last) {
        j.kind = JsonValue::Kind::Double;
        j.d = d;
        return j;
    }
    // Any failure other than out of range means the text is not a number.
    if (r.ec != std::errc::result_out_of_range) return std::nullopt;
    // Out of range: too large, or so small it rounds to zero. The decimal
    // exponent of the first significant digit tells which.
    bool negative = literal.front() == '-';
    std::string_view body = literal.substr(negative ? 1 : 0);
    std::size_t e_at = body.find_first_of("eE");
    std::string_view mantissa = body.substr(0, e_at);
    long long exponent = 0;
    if (e_at != std::string_view::npos) {
        std::string_view digits = body.substr(e_at + 1);
        bool exp_negative = !digits.empty() && digits.front() == '-';
        if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
        // Capping the exponent at 10^9 keeps a long run of digits from overflowing.
        for (char c : digits) exponent = std::min(exponent * 10 + (c - '0'), 1'000'000'000LL);
        if (exp_negative) exponent = -exponent;
    }
    std::size_t point = mantissa.find('.');
    long long integer_digits = static_cast<long long>(point == std::string_view::npos ? mantissa.size() : point);
    long long leading = 0;  // digits before the first non-zero one
    for (char c : mantissa) {
        if (c == '.') continue;
        if (c != '0') break;
        ++leading;
    }
    // This sum is the decimal exponent of the first significant digit. For "0.001e-400":
    // integer_digits 1, leading 3, so 1-3-1-400 = -403, which underflows to zero. For "1e400" it
    // is 1-0-1+400 = 400 > 0, so the literal is rejected as too large.
    if (integer_digits - leading - 1 + exponent > 0) return std::nullopt;
    j.kind = JsonValue::Kind::Double;
    // The zero keeps the literal's sign.
    j.d = negative ? -0.0 : 0.0;
    return j;
}

void normalise_object(JsonValue::Object& obj) { sort_by_key_keeping_last(obj); }

namespace {

// Builds the tree from the reader's events; a stack holds the open containers.
class TreeBuilder {
public:
    bool Null() { return put(JsonValue{}); }
    bool Bool(bool v) { return put(JsonValue::boolean(v)); }
    bool Int(int v) { return Int64(v); }
    bool Uint(unsigned v) { return Uint64(v); }
    bool Int64(std::int64_t v) { JsonValue j; j.kind = JsonValue::Kind::Int; j.i = v; return put(std::move(j)); }
    bool Uint64(std::uint64_t v) {
        JsonValue j;
        // Values that fit int64 are stored as Int, matching number_from_literal, which also tries
        // int64 before uint64.
        if (v <= static_cast<std::uint64_t>(INT64_MAX)) {
            j.kind = JsonValue::Kind::Int;
            j.i = static_cast<std::int64_t>(v);
        } else {
            j.kind = JsonValue::Kind::Uint;
            j.u = v;
        }
        return put(std::move(j));
    }
    bool Double(double v) { JsonValue j; j.kind = JsonValue::Kind::Double; j.d = v; return put(std::move(j)); }
    bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
        auto number = number_from_literal({s, n});
        return number && put(std::move(*number));
    }
    bool String(const char* s, rapidjson::SizeType n, bool) {
        if (holds_encoded_surrogate({s, n})) return false;
        JsonValue j;
        j.kind = JsonValue::Kind::String;
        j.s.assign(s, n);
        return put(std::move(j));
    }
    bool StartObject() { return open(JsonValue::Kind::Object); }
    // The key is appended with a null value; put then fills in obj.back().second when the value
    // arrives.
    bool Key(const char* s, rapidjson::SizeType n, bool) {
        if (holds_encoded_surrogate({s, n})) return false;
        stack_.back().obj.emplace_back(std::string(s, n), JsonValue{});
        return true;
    }
    bool EndObject(rapidjson::SizeType) {
        normalise_object(stack_.back().obj);
        return close();
    }
    bool StartArray() { return open(JsonValue::Kind::Array); }
    bool EndArray(rapidjson::SizeType) { return close(); }

    std::optional<JsonValue> result;

private:
    bool open(JsonValue::Kind k) {
        // Returning false aborts the parse, so parse_json gives nullopt for input that is too
        // deep.
        if (stack_.size() >= kMaxJsonDepth) return false;
        JsonValue j;
        j.kind = k;
        stack_.push_back(std::move(j));
        return true;
    }
    bool close() {
        // The container is moved out before the pop, so put sees the parent on top, or an empty
        // stack for the outermost value.
        JsonValue done = std::move(stack_.back());
        stack_.pop_back();
        return put(std::move(done));
    }
    bool put(JsonValue v) {
        if (stack_.empty()) {
            result = std::move(v);
            return true;
        }
        JsonValue& top = stack_.back();
        if (top.kind == JsonValue::Kind::Array)
            top.arr.push_back(std::move(v));
        else
            top.obj.back().second = std::move(v);
        return true;
    }
    std::vector<JsonValue> stack_;
};

}  // namespace

std::optional<JsonValue> parse_json(std::string_view text) {
    TreeBuilder builder;
    rapidjson::Reader reader;
    rapidjson::MemoryStream ms(text.data(), text.size());
    rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> is(ms);
    // The iterative flag avoids recursion on nested input, and numbers-as-strings routes every
    // number through RawNumber. The stop flag ends the parse after one value, so the loop below
    // can check what follows it.
    constexpr unsigned flags = rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag |
                               rapidjson::kParseValidateEncodingFlag | rapidjson::kParseStopWhenDoneFlag;
    if (reader.Parse<flags>(is, builder).IsError()) return std::nullopt;
    // Only white space may follow the value.
    for (std::size_t pos = is.Tell(); pos < text.size(); ++pos) {
        char c = text[pos];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return std::nullopt;
    }
    return std::move(builder.result);
}

void write_json(JsonWriter& w, const JsonValue& v) {
    // Objects are written in their stored key order and arrays in element order, recursing once
    // per level of nesting.
    switch (v.kind) {
        case JsonValue::Kind::Null: w.null(); break;
        case JsonValue::Kind::Bool: w.boolean(v.b); break;
        case JsonValue::Kind::Int: w.int64(v.i); break;
        case JsonValue::Kind::Uint: w.uint64(v.u); break;
        case JsonValue::Kind::Double: w.float64(v.d); break;
        case JsonValue::Kind::String: w.string(v.s); break;
        case JsonValue::Kind::Array:
            w.begin_array();
            for (const auto& e : v.arr) write_json(w, e);
            w.end_array();
            break;
        case JsonValue::Kind::Object:
            w.begin_object();
            for (const auto& [k, e] : v.obj) {
                w.key(k);
                write_json(w, e);
            }
            w.end_object();
            break;
    }
}

std::string to_json_text(const JsonValue& v) {
    JsonWriter w;
    write_json(w, v);
    return w.take();
}

}  // namespace zelk_core
