/*
 * Reads a query text whose root is either an object with "action" and "payload" members or an
 * array of exactly two elements, action then payload. RapidJSON's event reader drives GateHandler,
 * which checks that shape as events arrive. Along the way it keeps the action string and the byte
 * range of the payload in the caller's text. After a clean read, parse_gate_query checks that only
 * white space follows, then parses that byte range again with parse_json to build the payload
 * tree. Each refusal is one message with a line and column: GateHandler's own message when it
 * stopped the reader, else a wording of the reader's error code.
 */
#include "json/query_gate.hpp"

#include <charconv>
#include <cstdint>
#include <cstdio>

#include <rapidjson/memorystream.h>
#include <rapidjson/encodedstream.h>
#include <rapidjson/reader.h>

namespace zelk_core {

namespace {

// Longest excerpt of the caller's text a refusal quotes, in characters.
constexpr std::size_t kExcerptChars = 40;

// The root container plus kMaxJsonDepth levels inside the payload.
constexpr unsigned kMaxQueryDepth = kMaxJsonDepth + 1;

using Stream = rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream>;

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Returns the first index at or after `i` that is not JSON white space, or text.size() when only
// white space is left.
std::size_t skip_ws(std::string_view text, std::size_t i) {
    while (i < text.size() && is_ws(text[i])) ++i;
    return i;
}

// " at line L column C" where C counts the bytes of line L before `index`:
// the position after the last character the parser consumed.
std::string at(std::string_view text, std::size_t index) {
    if (index > text.size()) index = text.size();
    std::size_t line = 1, line_start = 0;
    for (std::size_t i = 0; i < index; ++i)
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    return " at line " + std::to_string(line) + " column " + std::to_string(index - line_start);
}

// The position of the character at `index` itself (the one the parser was
// looking at when it gave up).
std::string at_char(std::string_view text, std::size_t index) { return at(text, index + 1); }

// Cuts `s` after kExcerptChars characters (UTF-8 aware) and marks the cut.
std::string excerpt(std::string_view s, bool& cut) {
    // The check runs before each character is measured, so a text of exactly kExcerptChars
    // characters comes back whole with cut false. Only a 41st character causes a cut.
    std::size_t chars = 0, i = 0;
    while (i < s.size()) {
        if (chars == kExcerptChars) {
            cut = true;
            return std::string(s.substr(0, i));
        }
        auto c = static_cast<unsigned char>(s[i]);
        // The lead byte alone gives the character's length: below 0x80 one byte, below 0xE0 two,
        // below 0xF0 three, else four. A length running past the end simply ends the loop.
        std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        i += len;
        ++chars;
    }
    cut = false;
    return std::string(s);
}

std::string describe_string(std::string_view s) {
    bool cut = false;
    std::string head = excerpt(s, cut);
    std::string out = "string \"";
    for (char ch : head) {
        auto c = static_cast<unsigned char>(ch);
        switch (ch) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    if (cut) out += "...";
    return out;
}

std::string describe_double(double d) {
    // Fixed notation of any finite double stays within 400 bytes, since the largest has 309
    // integer digits and the smallest subnormal about 330 characters.
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    std::string digits(buf, r.ptr);
    // An integral value gets ".0" before the excerpt is cut. Example: 1e20 reads as
    // "100000000000000000000.0".
    if (digits.find('.') == std::string::npos) digits += ".0";
    bool cut = false;
    std::string head = excerpt(digits, cut);
    return "floating point `" + head + (cut ? "...`" : "`");
}

enum class Form : std::uint8_t { None, Object, Array };
enum class Role : std::uint8_t { Ignored, Action, Payload };

// Follows the reader's events and checks the GateQuery shape as it goes, so
// a refusal names the first thing that is wrong, where it is.
class GateHandler {
public:
    // The stream is held by reference so that any event can ask it for the current offset; it must
    // outlive the handler.
    GateHandler(std::string_view text, const Stream& is) : text_(text), is_(is) {}

    // Each scalar passes a description that is used only if the value turns out to be in the wrong
    // place.
    bool Null() { return scalar("null"); }
    bool Bool(bool v) { return scalar(v ? "boolean `true`" : "boolean `false`"); }
    bool Int(int v) { return scalar("integer `" + std::to_string(v) + "`"); }
    bool Uint(unsigned v) { return scalar("integer `" + std::to_string(v) + "`"); }
    bool Int64(std::int64_t v) { return scalar("integer `" + std::to_string(v) + "`"); }
    bool Uint64(std::uint64_t v) { return scalar("integer `" + std::to_string(v) + "`"); }
    bool Double(double v) { return scalar(describe_double(v)); }
    // Numbers arrive as their literal text and are converted exactly here
    // (see number_from_literal for the reader's own conversion).
    bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
        // number_from_literal fails only on a magnitude too large for a double, reported after the
        // literal. Otherwise the value is sent on to the typed handlers, so misplaced numbers are
        // described the same way whatever their form.
        auto v = number_from_literal({s, n});
        if (!v) return fail("number out of range" + at(text_, is_.Tell()));
        if (v->kind == JsonValue::Kind::Int) return Int64(v->i);
        if (v->kind == JsonValue::Kind::Uint) return Uint64(v->u);
        return Double(v->d);
    }
    bool String(const char* s, rapidjson::SizeType n, bool) {
        // Strings nested below the root's direct children are left for parse_json, which reads the
        // payload again later.
        if (depth_ > 1) return true;  // inside the payload or an ignored member
        std::string_view v(s, n);
        if (holds_encoded_surrogate(v)) return lone_surrogate();
        // The action is stored without its quotes. child_done then moves the anchor past the
        // string so that the next value's start can be found.
        if (depth_ == 1 && role() == Role::Action) {
            action_.assign(v);
            has_action_ = true;
            return child_done(is_.Tell());
        }
        return scalar(describe_string(v));
    }
    bool StartObject() { return open(Form::Object); }
    bool StartArray() { return open(Form::Array); }
    bool EndObject(rapidjson::SizeType) { return close(); }
    bool EndArray(rapidjson::SizeType) { return close(); }
    bool Key(const char* s, rapidjson::SizeType n, bool) {
        // The surrogate check runs for keys at any depth, but only keys directly in a root object
        // choose a role.
        if (holds_encoded_surrogate({s, n})) return lone_surrogate();
        if (depth_ != 1 || form_ != Form::Object) return true;
        std::string_view k(s, n);
        // Anchoring just after the key lets value_start skip the ':' to find where the member's
        // value begins.
        anchor_ = is_.Tell();
        if (k == "action") {
            // A repeated field is refused at the second occurrence, at the position just after
            // that key.
            if (seen_action_) return fail("duplicate field `action`" + at(text_, is_.Tell()));
            seen_action_ = true;
            pending_ = Role::Action;
        } else if (k == "payload") {
            if (seen_payload_) return fail("duplicate field `payload`" + at(text_, is_.Tell()));
            seen_payload_ = true;
            pending_ = Role::Payload;
        } else {
            pending_ = Role::Ignored;
        }
        return true;
    }

    // error and the three fields below are read by parse_gate_query once the reader returns.
    std::optional<std::string> error;
    std::string action_;
    // The payload is the half-open byte range [payload_begin_, payload_end_) of the caller's text.
    std::size_t payload_begin_ = 0, payload_end_ = 0;

private:
    bool fail(std::string description) {
        error = std::move(description);
        return false;
    }

    // The reader lets a lone "\udc00" escape through as bytes that are not
    // UTF-8 (holds_encoded_surrogate); refused like a lone high half, at the
    // end of the string that holds it.
    bool lone_surrogate() { return fail("lone leading surrogate in hex escape" + at(text_, is_.Tell())); }

    // What the value that starts now, directly inside the root, stands for.
    Role role() const {
        // In an object the role comes from the key just read. In an array it comes from position:
        // element 0 is the action, element 1 the payload. child_done refuses a third element
        // before it can start.
        if (form_ == Form::Object) return pending_;
        if (elements_ == 0) return Role::Action;
        if (elements_ == 1) return Role::Payload;
        return Role::Ignored;
    }

    // Where the value that starts now begins: after the separator that
    // follows the last thing read at the root level.
    std::size_t value_start() const {
        // anchor_ sits just after the last key or value read at the root, so skipping white space,
        // at most one ':' or ',', and white space again lands on the first byte of the value.
        // Example: after `"payload"` in `"payload" : 5`, it lands on '5'.
        std::size_t i = skip_ws(text_, anchor_);
        if (i < text_.size() && (text_[i] == ':' || text_[i] == ',')) ++i;
        return skip_ws(text_, i);
    }

    bool scalar(const std::string& unexpected) {
        // A scalar at depth 0 means the root itself is not a container.
        if (depth_ == 0) return fail("invalid type: " + unexpected + ", expected struct MockQuery" + at(text_, is_.Tell()));
        if (depth_ != 1) return true;
        switch (role()) {
            case Role::Action:
                return fail("invalid type: " + unexpected + ", expected a string" + at(text_, is_.Tell()));
            case Role::Payload:
                // A scalar payload runs from its first byte to the reader's offset just after it.
                payload_begin_ = value_start();
                payload_end_ = is_.Tell();
                has_payload_ = true;
                break;
            case Role::Ignored: break;
        }
        return child_done(is_.Tell());
    }

    // The reader reports a bracket before it consumes it.
    bool open(Form kind) {
        // `after` is one past the bracket, because the reader reports the bracket before consuming
        // it.
        const std::size_t after = is_.Tell() + 1;
        if (depth_ == 0) {
            form_ = kind;
            depth_ = 1;
            anchor_ = after;
            return true;
        }
        if (depth_ == 1) {
            Role r = role();
            if (r == Role::Action) {
                const char* what = kind == Form::Object ? "map" : "sequence";
                // A container given as the action is refused at its opening bracket, which is
                // `after - 1`.
                return fail(std::string("invalid type: ") + what + ", expected a string" + at(text_, after - 1));
            }
            if (r == Role::Payload) {
                payload_begin_ = value_start();
                in_payload_ = true;
            }
        }
        // The root counts as depth 1, so a payload container opened at depth 2 may nest down to
        // depth kMaxQueryDepth, which is kMaxJsonDepth containers in all.
        if (++depth_ > kMaxQueryDepth) return fail("recursion limit exceeded" + at(text_, after));
        return true;
    }

    bool close() {
        const std::size_t after = is_.Tell() + 1;
        --depth_;
        // Closing the root is the only point where missing fields or a short array can be known.
        // An array never holds more than two elements here, because child_done stops at a third.
        if (depth_ == 0) {
            if (form_ == Form::Object) {
                if (!has_action_) return fail("missing field `action`" + at(text_, after));
                if (!has_payload_) return fail("missing field `payload`" + at(text_, after));
            } else if (elements_ < 2) {
                return fail("invalid length " + std::to_string(elements_) +
                            ", expected struct MockQuery with 2 elements" + at(text_, after));
            }
            return true;
        }
        if (depth_ == 1) {
            // A container payload ends one past its closing bracket. Only a container opened in
            // the payload role sets in_payload_.
            if (in_payload_) {
                payload_end_ = after;
                has_payload_ = true;
                in_payload_ = false;
            }
            return child_done(after);
        }
        return true;
    }

    // A value directly inside the root has been read.
    bool child_done(std::size_t after) {
        anchor_ = after;
        if (form_ != Form::Array) return true;
        // This counts only array elements; object members are checked when the root closes.
        if (++elements_ < 2) return true;
        // Both elements are in: only the closing bracket may follow.
        std::size_t i = skip_ws(text_, after);
        // After the second element the text is read directly. For `["a", 1, ]` this reports
        // "trailing comma" at ']', and for `["a", 1, 2]` "trailing characters" at '2'.
        if (i < text_.size() && text_[i] == ',') {
            i = skip_ws(text_, i + 1);
            if (i < text_.size() && text_[i] == ']') return fail("trailing comma" + at_char(text_, i));
            return fail("trailing characters" + at_char(text_, i));
        }
        return true;
    }

    std::string_view text_;
    const Stream& is_;
    Form form_ = Form::None;
    unsigned depth_ = 0;
    std::size_t anchor_ = 0;
    Role pending_ = Role::Ignored;
    bool seen_action_ = false, seen_payload_ = false;
    bool has_action_ = false, has_payload_ = false;
    bool in_payload_ = false;
    std::size_t elements_ = 0;
};

// The last non-white-space character before `i`, or 0.
char previous_char(std::string_view text, std::size_t i) {
    // Used to tell a trailing comma from other misplaced closing brackets.
    while (i > 0) {
        char c = text[--i];
        if (!is_ws(c)) return c;
    }
    return 0;
}

std::size_t number_end(std::string_view text, std::size_t i) {
    // Scans the bytes that can make up a number literal, so that a range error points just after
    // the whole literal.
    while (i < text.size()) {
        char c = text[i];
        if (!((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E')) break;
        ++i;
    }
    return i;
}

// A syntax error of the reader, put in words.
std::string describe_syntax_error(std::string_view text, rapidjson::ParseErrorCode code, std::size_t o) {
    using namespace rapidjson;
    const std::size_t len = text.size();
    // eof covers an offset at or past the end of the text, where the reader ran out of input.
    const bool eof = o >= len;
    switch (code) {
        case kParseErrorDocumentEmpty: {
            // With no value at all, a document of only white space reads as end of input; anything
            // else is an unexpected character.
            std::size_t i = skip_ws(text, 0);
            if (i < len) return "expected value" + at_char(text, i);
            return "EOF while parsing a value" + at(text, len);
        }
        case kParseErrorValueInvalid: {
            // Back up to the start of a literal the reader stopped inside.
            std::size_t start = o;
            while (start > 0 && text[start - 1] >= 'a' && text[start - 1] <= 'z') --start;
            // The literal is matched byte by byte, and the position points at the first byte that
            // differs. Example: "nulx" gives m = 3 and a column pointing at 'x', while "nul" at
            // the end of the text gives end of input.
            if (start < len && (text[start] == 't' || text[start] == 'f' || text[start] == 'n')) {
                std::string_view lit = text[start] == 't' ? "true" : text[start] == 'f' ? "false" : "null";
                std::size_t m = 0;
                while (m < lit.size() && start + m < len && text[start + m] == lit[m]) ++m;
                if (start + m >= len) return "EOF while parsing a value" + at(text, len);
                return "expected ident" + at(text, start + m + 1);
            }
            // A sign or digit just before the stopping point means the reader gave up inside a
            // number.
            if (o > 0 && o <= len && (text[o - 1] == '-' || (text[o - 1] >= '0' && text[o - 1] <= '9'))) {
                if (eof) return "EOF while parsing a value" + at(text, len);
                return "invalid number" + at_char(text, o);
            }
            if (eof) return "EOF while parsing a value" + at(text, len);
            // A ']' right after ',' is called a trailing comma, as in `[1,]`.
            if (text[o] == ']' && previous_char(text, o) == ',') return "trailing comma" + at_char(text, o);
            return "expected value" + at_char(text, o);
        }
        case kParseErrorObjectMissName:
            if (eof) {
                // An object ending in ',' at end of input was waiting for a member, so the message
                // names a value.
                if (previous_char(text, len) == ',') return "EOF while parsing a value" + at(text, len);
                return "EOF while parsing an object" + at(text, len);
            }
            // A '}' where a member name was expected follows a comma, as in `{"a":1,}`.
            if (text[o] == '}') return "trailing comma" + at_char(text, o);
            return "key must be a string" + at_char(text, o);
        case kParseErrorObjectMissColon:
            if (eof) return "EOF while parsing an object" + at(text, len);
            return "expected `:`" + at_char(text, o);
        case kParseErrorObjectMissCommaOrCurlyBracket:
            if (eof) return "EOF while parsing an object" + at(text, len);
            return "expected `,` or `}`" + at_char(text, o);
        case kParseErrorArrayMissCommaOrSquareBracket:
            if (eof) return "EOF while parsing a list" + at(text, len);
            return "expected `,` or `]`" + at_char(text, o);
        case kParseErrorStringMissQuotationMark:
            if (eof) return "EOF while parsing a string" + at(text, len);
            return "control character (\\u0000-\\u001F) found while parsing a string" + at_char(text, o);
        case kParseErrorStringInvalidEncoding:
            // A raw control byte inside a string gets the control-character message rather than
            // the encoding one.
            if (!eof && static_cast<unsigned char>(text[o]) < 0x20)
                return "control character (\\u0000-\\u001F) found while parsing a string" + at_char(text, o);
            return "invalid unicode code point" + at_char(text, o);
        case kParseErrorStringEscapeInvalid:
            if (!eof && static_cast<unsigned char>(text[o]) < 0x20)
                return "control character (\\u0000-\\u001F) found while parsing a string" + at_char(text, o);
            [[fallthrough]];
        case kParseErrorStringUnicodeEscapeInvalidHex:
            if (eof) return "EOF while parsing a string" + at(text, len);
            return "invalid escape" + at_char(text, o);
        case kParseErrorStringUnicodeSurrogateInvalid:
            if (eof) return "EOF while parsing a string" + at(text, len);
            return "lone leading surrogate in hex escape" + at_char(text, o);
        case kParseErrorNumberTooBig: return "number out of range" + at(text, number_end(text, o));
        case kParseErrorNumberMissFraction:
        case kParseErrorNumberMissExponent:
            if (eof) return "EOF while parsing a value" + at(text, len);
            return "invalid number" + at_char(text, o);
        default: return "invalid JSON" + at_char(text, o);
    }
}

}  // namespace

GateQueryParse parse_gate_query(std::string_view text) {
    GateQueryParse out;
    rapidjson::MemoryStream ms(text.data(), text.size());
    Stream is(ms);
    GateHandler handler(text, is);
    rapidjson::Reader reader;
    // The iterative flag keeps deep nesting off the call stack. Numbers-as-strings routes every
    // number through RawNumber. Stop-when-done makes the reader return after the root value,
    // leaving the rest of the text to the check below.
    constexpr unsigned flags = rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag |
                               rapidjson::kParseValidateEncodingFlag | rapidjson::kParseStopWhenDoneFlag;
    rapidjson::ParseResult r = reader.Parse<flags>(is, handler);
    if (r.IsError()) {
        // When the handler returned false, the reader reports only that it was stopped, so the
        // handler's own message is the one kept.
        if (handler.error)
            out.error = std::move(*handler.error);
        else
            out.error = describe_syntax_error(text, r.Code(), r.Offset());
        return out;
    }
    // Only white space may follow the query. The reader stops at a NUL
    // character, so the text after it is checked here too.
    std::size_t rest = skip_ws(text, is.Tell());
    if (rest < text.size()) {
        out.error = "trailing characters" + at_char(text, rest);
        return out;
    }
    // The payload is read again into a JsonValue tree with the same depth bound, from the exact
    // bytes the handler recorded.
    auto payload = parse_json(text.substr(handler.payload_begin_, handler.payload_end_ - handler.payload_begin_));
    if (!payload) {
        // The reader accepted the whole query, so its payload parses too.
        out.error = "invalid payload" + at(text, handler.payload_end_);
        return out;
    }
    // The action and the parsed payload are moved into the result, which is set only on success.
    out.query = GateQuery{std::move(handler.action_), std::move(*payload)};
    return out;
}

}  // namespace zelk_core
