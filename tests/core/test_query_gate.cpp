/*
 * Tests parse_gate_query, which accepts a query given either as an object with "action" and
 * "payload" or as a two-element array. Accepted payloads are compared through to_json_text, so
 * object keys come out sorted and a repeated key keeps its last value. Refusals are compared
 * against the exact error text, including a line and column. Other cases cover syntax faults,
 * quoting only an excerpt of long values, and the cap on nesting depth.
 */
#include <string>

#include "check.hpp"
#include "json/query_gate.hpp"

using namespace zelk_core;

namespace {

// Checks one text: accepted with this action and compact payload, or refused
// with exactly this description.
void expect_ok(const std::string& text, const std::string& action, const std::string& payload) {
    // A refusal counts as one failure and returns at once, since there is no query to inspect.
    auto r = parse_gate_query(text);
    if (!r.query) {
        std::fprintf(stderr, "refused %s: %s\n", text.c_str(), r.error.c_str());
        ++zelk_test::failures();
        return;
    }
    CHECK_EQ(r.query->action, action);
    std::string got = to_json_text(r.query->payload);
    // The comparison is made by hand instead of with CHECK_EQ, so that the input text is printed
    // next to both payloads.
    if (got != payload) {
        std::fprintf(stderr, "payload of %s: got %s, want %s\n", text.c_str(), got.c_str(), payload.c_str());
        ++zelk_test::failures();
    }
}

void expect_refused(const std::string& text, const std::string& description) {
    auto r = parse_gate_query(text);
    if (r.query) {
        std::fprintf(stderr, "accepted %s\n", text.c_str());
        ++zelk_test::failures();
        return;
    }
    // Compared byte for byte, so a shift in the reported column fails the test just as a wrong
    // message would.
    if (r.error != description) {
        std::fprintf(stderr, "refusal of %s:\n  got  %s\n  want %s\n", text.c_str(), r.error.c_str(),
                     description.c_str());
        ++zelk_test::failures();
    }
}

}  // namespace

TEST(gate_accepts_both_forms) {
    expect_ok(R"({"action":"SCHEDULE_LABOR","payload":null})", "SCHEDULE_LABOR", "null");
    expect_ok(R"({"payload":{"b":1,"a":[1.5,2]},"action":"x"})", "x", R"({"a":[1.5,2],"b":1})");
    expect_ok(R"(["PING",{"x":1}])", "PING", R"({"x":1})");
    expect_ok(" \n\t[ \"\" , \"text\" ] \r\n", "", R"("text")");
    expect_ok(R"({"extra":[1,{"deep":true}],"action":"a","payload":1e2,"more":null})", "a", "100.0");
    expect_ok(R"({"action":"a","payload":{"k":1,"k":2}})", "a", R"({"k":2})");
    expect_ok(R"({"act\u0069on":"\u00e9","payload":18446744073709551615})", "\xc3\xa9", "18446744073709551615");
    // Unknown keys may repeat; only the two fields are checked for duplicates.
    expect_ok(R"({"x":1,"x":2,"action":"a","payload":-3})", "a", "-3");
}

// A missing field is reported at the closing brace, for example column 27 in a 27-character
// object. A wrong scalar type is reported at the value's last character: "-2.5" occupies columns
// 11 to 14, so the error names column 14.
TEST(gate_refuses_shape_errors) {
    expect_refused(R"({"action":"SCHEDULE_LABOR"})", "missing field `payload` at line 1 column 27");
    expect_refused(R"({"payload":"hello world!"})", "missing field `action` at line 1 column 26");
    expect_refused(R"({})", "missing field `action` at line 1 column 2");
    expect_refused(R"({"action": 5, "payload": 1})", "invalid type: integer `5`, expected a string at line 1 column 12");
    expect_refused(R"({"action":-2.5,"payload":1})",
                   "invalid type: floating point `-2.5`, expected a string at line 1 column 14");
    expect_refused(R"({"action":null,"payload":1})", "invalid type: null, expected a string at line 1 column 14");
    expect_refused(R"({"action":true,"payload":1})",
                   "invalid type: boolean `true`, expected a string at line 1 column 14");
    expect_refused(R"({"action":{"a":1},"payload":1})", "invalid type: map, expected a string at line 1 column 10");
    expect_refused(R"([["a"],1])", "invalid type: sequence, expected a string at line 1 column 1");
    expect_refused(R"(["SCHED"])", "invalid length 1, expected struct MockQuery with 2 elements at line 1 column 9");
    expect_refused(R"([])", "invalid length 0, expected struct MockQuery with 2 elements at line 1 column 2");
    expect_refused(R"(["a",1,2])", "trailing characters at line 1 column 8");
    expect_refused(R"(["a",1,])", "trailing comma at line 1 column 8");
    // Column 34 is the closing quote of the second "action" key.
    expect_refused(R"({"action":"a","payload":1,"action":"b"})", "duplicate field `action` at line 1 column 34");
    expect_refused(R"({"payload":1,"payload":2,"action":"b"})", "duplicate field `payload` at line 1 column 22");
    // The column is again the value's last character: "null" ends at column 4.
    expect_refused("5", "invalid type: integer `5`, expected struct MockQuery at line 1 column 1");
    expect_refused("null", "invalid type: null, expected struct MockQuery at line 1 column 4");
    expect_refused(R"("SCHEDULE_LABOR")",
                   "invalid type: string \"SCHEDULE_LABOR\", expected struct MockQuery at line 1 column 16");
}

TEST(gate_refuses_syntax_errors) {
    // Empty input reports column 0, and three spaces report column 3, the last character consumed.
    expect_refused("", "EOF while parsing a value at line 1 column 0");
    expect_refused("   ", "EOF while parsing a value at line 1 column 3");
    expect_refused("hello", "expected value at line 1 column 1");
    expect_refused("Please schedule labor", "expected value at line 1 column 1");
    // The text is 26 characters, then a space, so the stray "x" sits at column 28.
    expect_refused(R"({"action":"a","payload":1} x)", "trailing characters at line 1 column 28");
    expect_refused("[\"a\",1]\n\n  ]", "trailing characters at line 3 column 3");
    expect_refused("{", "EOF while parsing an object at line 1 column 1");
    expect_refused(R"({"action")", "EOF while parsing an object at line 1 column 9");
    expect_refused(R"({"action" "a"})", "expected `:` at line 1 column 11");
    expect_refused(R"({"action":"a" "payload":1})", "expected `,` or `}` at line 1 column 15");
    expect_refused(R"({"action":"a",})", "trailing comma at line 1 column 15");
    expect_refused(R"({action:"a"})", "key must be a string at line 1 column 2");
    expect_refused(R"(["a" 1])", "expected `,` or `]` at line 1 column 6");
    expect_refused(R"(["a")", "EOF while parsing a list at line 1 column 4");
    expect_refused(R"(["a)", "EOF while parsing a string at line 1 column 3");
    expect_refused(R"(["a",tru])", "expected ident at line 1 column 9");
    expect_refused(R"(["a",nul)", "EOF while parsing a value at line 1 column 8");
    expect_refused(R"(["a",-x])", "invalid number at line 1 column 7");
    expect_refused(R"(["a",1e999])", "number out of range at line 1 column 10");
    // The raw tab inside the string at column 8 counts as a control character.
    expect_refused("[\"a\",\"x\ty\"]", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8");
    // A NUL byte after a complete query is reported as trailing characters, not as the end of the
    // input.
    expect_refused(std::string("[\"a\",1]\0x", 9), "trailing characters at line 1 column 8");
    expect_refused("{\n  \"action\": \"a\",\n  \"payload\": }", "expected value at line 3 column 14");
}

TEST(gate_quotes_only_an_excerpt) {
    std::string long_text(5000, 'A');
    // Column 5002 is the closing quote: 5000 letters plus two quotes.
    auto r = parse_gate_query("\"" + long_text + "\"");
    CHECK(!r.query);
    CHECK(r.error.size() < 200);
    CHECK_EQ(r.error, "invalid type: string \"" + std::string(40, 'A') +
                          "\"..., expected struct MockQuery at line 1 column 5002");
    // 1e300 is printed as positional digits, yet the message still stays under 200 characters.
    auto f = parse_gate_query(R"({"action":1e300,"payload":0})");
    CHECK(!f.query);
    CHECK(f.error.size() < 200);
    CHECK_EQ(f.error.rfind("invalid type: floating point `1000000000", 0), 0u);
}

TEST(gate_caps_nesting) {
    // The payload may nest 128 levels, like every stored JSON text.
    std::string ok = "[\"a\"," + std::string(128, '[') + std::string(128, ']') + "]";
    CHECK(parse_gate_query(ok).query.has_value());
    std::string deep = "[\"a\"," + std::string(129, '[') + std::string(129, ']') + "]";
    expect_refused(deep, "recursion limit exceeded at line 1 column 134");
    // A million unclosed brackets give the same error at the same column as 129 closed ones.
    std::string hostile = "[\"a\"," + std::string(1000000, '[');
    auto r = parse_gate_query(hostile);
    CHECK(!r.query);
    CHECK_EQ(r.error, "recursion limit exceeded at line 1 column 134");
}
