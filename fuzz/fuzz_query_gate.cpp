// The query gate on arbitrary bytes. An accepted query must agree with the
// plain JSON reading of the same text and its payload must re-emit stably; a
// refusal must be one line of well-formed UTF-8 that quotes no more than a
// short excerpt of the text (queries may carry secrets).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <rapidjson/memorystream.h>
#include <rapidjson/encodedstream.h>
#include <rapidjson/reader.h>

#include "fuzz_util.hpp"
#include "json/json_value.hpp"
#include "json/query_gate.hpp"

namespace {

using zelk_core::JsonValue;

// The longest excerpt of the input a refusal may quote, in characters.
constexpr std::size_t kMaxExcerptChars = 40;

// Characters (not bytes) of the longest run of `message` copied from `input`.
std::size_t copied_chars(std::string_view message, std::string_view input) {
    if (!zelk_fuzz::copies_run_of(message, input, kMaxExcerptChars + 3)) return 0;  // too short to matter
    std::size_t best_at = 0;
    const std::size_t best = zelk_fuzz::longest_copied_run(message, input, &best_at);
    std::size_t chars = 0;
    for (std::size_t i = best_at; i < best_at + best; ++i) chars += (static_cast<unsigned char>(message[i]) & 0xC0) != 0x80;
    return chars;
}

// A refusal may quote one string of the input, escaped, after `string "`, of
// at most 40 characters (then "..." marks the cut). Returns the message with
// that quotation taken out, after checking its length.
std::string without_quoted_string(const std::string& e) {
    static constexpr std::string_view kOpen = "string \"";
    const std::size_t q = e.find(kOpen);
    if (q == std::string::npos) return e;
    std::size_t i = q + kOpen.size(), chars = 0;
    while (i < e.size() && e[i] != '"') {
        if (e[i] == '\\') {
            if (i + 1 < e.size() && e[i + 1] == 'u') {
                const std::size_t close = e.find('}', i);
                ZELK_FUZZ_REQUIRE(close != std::string::npos, e);
                i = close + 1;
            } else {
                i += 2;
            }
        } else {
            i += 1;
            while (i < e.size() && (static_cast<unsigned char>(e[i]) & 0xC0) == 0x80) ++i;
        }
        ++chars;
    }
    ZELK_FUZZ_REQUIRE(i < e.size() && chars <= kMaxExcerptChars, e);
    return e.substr(0, q) + e.substr(i + 1);
}

// True when the root object names "action" or "payload" more than once. The
// gate reads fields in order and judges each as it comes, so a repeat whose
// first value has the wrong type is refused for that type before the repeat
// is seen; the plain reading keeps only the last value and cannot tell.
bool repeats_gate_field(std::string_view text) {
    struct Counter : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Counter> {
        int depth = 0, actions = 0, payloads = 0;
        bool StartObject() { return ++depth, true; }
        bool StartArray() { return ++depth, true; }
        bool EndObject(rapidjson::SizeType) { return --depth, true; }
        bool EndArray(rapidjson::SizeType) { return --depth, true; }
        bool Key(const char* s, rapidjson::SizeType n, bool) {
            if (depth == 1) {
                const std::string_view k(s, n);
                actions += k == "action";
                payloads += k == "payload";
            }
            return true;
        }
    } counter;
    rapidjson::Reader reader;
    // Read as the gate and the plain reading read: through the stream that
    // takes a byte order mark (and a lone first 0xEF) off the front.
    rapidjson::MemoryStream bytes(text.data(), text.size());
    rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> stream(bytes);
    reader.Parse<rapidjson::kParseNumbersAsStringsFlag>(stream, counter);
    return counter.actions > 1 || counter.payloads > 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto parsed = zelk_core::parse_gate_query(text);
    const auto plain = zelk_core::parse_json(text);

    if (!parsed.query) {
        const std::string& e = parsed.error;
        ZELK_FUZZ_REQUIRE(!e.empty());
        ZELK_FUZZ_REQUIRE(zelk_fuzz::is_utf8(e), e);
        ZELK_FUZZ_REQUIRE(e.find('\n') == std::string::npos, e);
        ZELK_FUZZ_REQUIRE(e.size() <= 400, e);
        // Besides a quoted string, a number's digits may be shown (also cut
        // at 40 characters); a character either side may match by chance.
        ZELK_FUZZ_REQUIRE(copied_chars(without_quoted_string(e), text) <= kMaxExcerptChars + 2, e);
        // A text that reads as JSON of the right shape is only refused for a
        // repeated field, or for the type of a repeated field's first value.
        if (plain && e.rfind("duplicate field", 0) != 0) {
            bool shaped = false;
            if (plain->kind == JsonValue::Kind::Array)
                shaped = plain->arr.size() == 2 && plain->arr[0].kind == JsonValue::Kind::String;
            if (plain->kind == JsonValue::Kind::Object) {
                const JsonValue* action = plain->get("action");
                shaped = action && action->kind == JsonValue::Kind::String && plain->get("payload");
            }
            ZELK_FUZZ_REQUIRE(!shaped || (e.rfind("invalid type", 0) == 0 && repeats_gate_field(text)), e);
        }
        return 0;
    }

    const auto& q = *parsed.query;
    const std::string payload = zelk_core::to_json_text(q.payload);
    auto again = zelk_core::parse_json(payload);
    ZELK_FUZZ_REQUIRE(again.has_value(), payload);
    ZELK_FUZZ_REQUIRE(zelk_core::to_json_text(*again) == payload, payload);
    ZELK_FUZZ_REQUIRE(zelk_fuzz::is_utf8(payload), payload);
    if (plain) {
        // The same text read as plain JSON holds the same action and payload.
        const JsonValue* action = nullptr;
        const JsonValue* value = nullptr;
        if (plain->kind == JsonValue::Kind::Array) {
            ZELK_FUZZ_REQUIRE(plain->arr.size() == 2);
            action = &plain->arr[0];
            value = &plain->arr[1];
        } else {
            ZELK_FUZZ_REQUIRE(plain->kind == JsonValue::Kind::Object);
            action = plain->get("action");
            value = plain->get("payload");
        }
        ZELK_FUZZ_REQUIRE(action && action->kind == JsonValue::Kind::String && action->s == q.action);
        ZELK_FUZZ_REQUIRE(value && zelk_core::to_json_text(*value) == payload, payload);
    }
    return 0;
}
