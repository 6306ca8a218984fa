// Stored JSON: parse, then write out again. Rows the fuzzer found mishandled
// are kept here as regression cases.

#include <cstdio>
#include <iterator>
#include <string>
#include <string_view>

#include "check.hpp"
#include "json/json_value.hpp"

namespace {

constexpr std::string_view kRefused = "(refused)";

// The re-emitted text, or kRefused.
std::string reemit(std::string_view text) {
    auto v = zelk_core::parse_json(text);
    return v ? zelk_core::to_json_text(*v) : std::string(kRefused);
}

struct Row {
    std::string_view in;
    std::string_view out;
};

void check_rows(const Row* begin, const Row* end) {
    for (const Row* row = begin; row != end; ++row) {
        std::string got = reemit(row->in);
        if (got != row->out)
            std::fprintf(stderr, "  input %.*s gave %s\n", static_cast<int>(row->in.size()), row->in.data(),
                         got.c_str());
        CHECK_EQ(got, std::string(row->out));
    }
}

}  // namespace

TEST(json_refuses_lone_low_surrogate_escapes) {
    // The reader checks that a high half has its partner but lets a lone low
    // half through as bytes that are not UTF-8; output made from them would
    // not decode.
    const Row rows[] = {
        {R"("\udc00")", kRefused},
        {R"(["a\ude00b"])", kRefused},
        {R"({"\udfff":1})", kRefused},
        {R"("\ud83d\ude00\udc00")", kRefused},
        {R"("\ud83d")", kRefused},
        {R"(["\ud83d\ude00","\ud7ff\ue000"])", "[\"\xF0\x9F\x98\x80\",\"\xED\x9F\xBF\xEE\x80\x80\"]"},
    };
    check_rows(std::begin(rows), std::end(rows));
    CHECK(!zelk_core::holds_encoded_surrogate("\xED\x9F\xBF"));
    CHECK(zelk_core::holds_encoded_surrogate("a\xED\xB0\x80"));
}

TEST(json_numbers_convert_exactly) {
    const Row rows[] = {
        // Literals starting 18446744073709551615 and then a digit of 5 or
        // more used to wrap around in the reader's own decimal conversion.
        {"18446744073709551615808", "1.8446744073709552e22"},
        {"184467440737095516159", "184467440737095500000.0"},
        {"-18446744073709551615.5", "-18446744073709552000.0"},
        {"0.000184467440737095516159", "0.0001844674407370955"},
        {"[1,18446744073709551615999e-3]", "[1,18446744073709552000.0]"},
        // Integers stay integers while they fit in 64 bits.
        {"18446744073709551615", "18446744073709551615"},
        {"18446744073709551616", "18446744073709552000.0"},
        {"9223372036854775807", "9223372036854775807"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"-9223372036854775809", "-9223372036854776000.0"},
        {"0", "0"},
        {"-0", "0"},
        {"-0.0", "-0.0"},
        // Floats: shortest digits; too small rounds to zero, too large is refused.
        {"1E2", "100.0"},
        {"1.5e-7", "1.5e-7"},
        {"0.1", "0.1"},
        {"4.9e-324", "5e-324"},
        {"1e-400", "0.0"},
        {"-1e-400", "-0.0"},
        {"1000e-400", "0.0"},
        {"1e308", "1e308"},
        {"0.001e311", "1e308"},
        {"1e309", kRefused},
        {"-1e309", kRefused},
        {"01", kRefused},
        {"1.", kRefused},
        {"+1", kRefused},
    };
    check_rows(std::begin(rows), std::end(rows));
}
