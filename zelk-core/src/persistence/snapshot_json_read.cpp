// The JSON snapshot's decoding: a reader of the parser's events that builds
// the arena as they come. (Its rendering is in snapshot_json_write.cpp.)

#include "persistence/snapshot_json.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>
#include <rapidjson/stream.h>

#include "json/json_value.hpp"
#include "json/json_writer.hpp"
#include "persistence/snapshot_common.hpp"

namespace zelk_core {

namespace {

// What a reader frame is reading.
enum class Kind : std::uint8_t {
    Root,
    Arena,
    NodeSlots,
    EdgeSlots,
    NodeSlot,
    EdgeSlot,
    Node,
    Edge,
    KeyRecord,
    Spatial,
    Embedding,
    PropMap,
    Clock,
    Dots,        // actor string -> counter
    MapEntries,  // key -> entry
    Entry,
    Set,
    SetEntries,   // member -> clock
    EmptyObject,  // a deferred table
    Skip,         // an unknown member's value, of any depth
};

enum class Expect : std::uint8_t { U64, I64, U32, F32, Str, EdgeTypeName, Object, Array };

struct FieldSpec {
    std::string_view name;
    Expect expect;
    Kind child;  // for Object and Array
    bool required;
    bool nullable;  // null, like a missing member, means absent
};

constexpr FieldSpec kArenaFields[] = {
    {"nodes", Expect::Array, Kind::NodeSlots, true, false},
    {"edges", Expect::Array, Kind::EdgeSlots, true, false},
};
constexpr FieldSpec kNodeSlotFields[] = {
    {"value", Expect::Object, Kind::Node, false, true},
    {"version", Expect::U32, Kind::Root, true, false},
};
constexpr FieldSpec kEdgeSlotFields[] = {
    {"value", Expect::Object, Kind::Edge, false, true},
    {"version", Expect::U32, Kind::Root, true, false},
};
constexpr FieldSpec kNodeFields[] = {
    {"id", Expect::U64, Kind::Root, true, false},
    {"workspace_id", Expect::Str, Kind::Root, false, true},
    {"spatial", Expect::Array, Kind::Spatial, false, true},
    {"marker", Expect::I64, Kind::Root, true, false},
    {"embedding", Expect::Array, Kind::Embedding, false, true},
    {"properties", Expect::Object, Kind::PropMap, true, false},
};
constexpr FieldSpec kEdgeFields[] = {
    {"source", Expect::Object, Kind::KeyRecord, true, false},
    {"target", Expect::Object, Kind::KeyRecord, true, false},
    {"edge_type", Expect::EdgeTypeName, Kind::Root, true, false},
    {"weight", Expect::F32, Kind::Root, true, false},
};
constexpr FieldSpec kKeyFields[] = {
    {"idx", Expect::U32, Kind::Root, true, false},
    {"version", Expect::U32, Kind::Root, true, false},
};
constexpr FieldSpec kMapFields[] = {
    {"clock", Expect::Object, Kind::Clock, true, false},
    {"entries", Expect::Object, Kind::MapEntries, true, false},
    {"deferred", Expect::Object, Kind::EmptyObject, true, false},
};
constexpr FieldSpec kClockFields[] = {
    {"dots", Expect::Object, Kind::Dots, true, false},
};
constexpr FieldSpec kEntryFields[] = {
    {"clock", Expect::Object, Kind::Clock, true, false},
    {"val", Expect::Object, Kind::Set, true, false},
};
constexpr FieldSpec kSetFields[] = {
    {"clock", Expect::Object, Kind::Clock, true, false},
    {"entries", Expect::Object, Kind::SetEntries, true, false},
    {"deferred", Expect::Object, Kind::EmptyObject, true, false},
};

std::span<const FieldSpec> fields_of(Kind k) {
    switch (k) {
        case Kind::Arena: return kArenaFields;
        case Kind::NodeSlot: return kNodeSlotFields;
        case Kind::EdgeSlot: return kEdgeSlotFields;
        case Kind::Node: return kNodeFields;
        case Kind::Edge: return kEdgeFields;
        case Kind::KeyRecord: return kKeyFields;
        case Kind::PropMap: return kMapFields;
        case Kind::Clock: return kClockFields;
        case Kind::Entry: return kEntryFields;
        case Kind::Set: return kSetFields;
        default: return {};
    }
}

std::string expected_text(Expect e, Kind child) {
    switch (e) {
        case Expect::U64: return "u64";
        case Expect::I64: return "i64";
        case Expect::U32: return "u32";
        case Expect::F32: return "f32";
        case Expect::Str: return "a string";
        case Expect::EdgeTypeName: return "one of `Generic`, `PathogenLink`, `Trajectory`, `TestResult`";
        case Expect::Array:
            if (child == Kind::Spatial) return "an array of 2 numbers";
            if (child == Kind::Embedding) return "an array of 768 numbers";
            return "an array of slots";
        case Expect::Object: break;
    }
    switch (child) {
        case Kind::Node: return "a node object";
        case Kind::Edge: return "an edge object";
        case Kind::KeyRecord: return "a key object";
        case Kind::PropMap: return "a property map object";
        case Kind::Clock: return "a version vector object";
        case Kind::EmptyObject: return "an empty object";
        case Kind::Set: return "a set object";
        default: return "an object";
    }
}

constexpr std::uint8_t kUnknownField = 0xFF;

struct Frame {
    Kind kind;
    std::uint8_t field = kUnknownField;  // records: the member whose value comes next
    std::uint16_t seen = 0;              // records: members already given
    std::size_t count = 0;               // arrays: elements so far; Skip: containers still open
    void* target = nullptr;              // what is being filled, typed by `kind`
    Actor actor = 0;                     // Dots: the actor whose counter comes next
};

struct Number {
    enum class Form : std::uint8_t { Negative, NonNegative, Fraction } form;
    std::int64_t i = 0;
    std::uint64_t u = 0;
    double d = 0.0;

    double as_double() const {
        switch (form) {
            case Form::Negative: return static_cast<double>(i);
            case Form::NonNegative: return static_cast<double>(u);
            case Form::Fraction: break;
        }
        return d;
    }
    std::string describe() const {
        std::string s;
        switch (form) {
            case Form::Negative: s = "integer `" + std::to_string(i) + "`"; break;
            case Form::NonNegative: s = "integer `" + std::to_string(u) + "`"; break;
            case Form::Fraction:
                s = "floating point `";
                append_double(s, d);
                s += '`';
                break;
        }
        return s;
    }
};

// A 64-bit value rounded to the nearest 32-bit float; beyond the largest
// finite float (past the rounding midpoint) it becomes an infinity, as IEEE
// rounding would make it, without an out-of-range conversion.
float to_f32(double d) {
    constexpr double kOverflow = 0x1.ffffffp127;  // midpoint between FLT_MAX and 2^128
    if (std::isfinite(d) && std::fabs(d) >= kOverflow) return d > 0 ? INFINITY : -INFINITY;
    return static_cast<float>(d);
}

bool parse_actor(std::string_view s, Actor& out) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && ptr == s.data() + s.size();
}

// Builds the arena from the parser's events. Frames follow the fixed shape of
// the snapshot, so the stack stays a dozen deep; unknown members of any depth
// are skipped by counting brackets.
// A piece of the input for a message: at most 40 characters as printed, cut
// at a character boundary and marked with "..." when cut, control characters
// escaped (an escape counts as the six characters it prints, so a run of
// them cannot stretch the message). Text that is not UTF-8 is not quoted. A
// snapshot holds token hashes and e-mail addresses; a message must not carry
// them off whole.
std::string excerpt(std::string_view s) {
    if (!valid_utf8(s)) return "(text that is not UTF-8)";
    constexpr std::size_t kMaxChars = 40;
    constexpr std::size_t kEscapeChars = 6;  // a backslash, "u" and four hex digits
    std::string out;
    std::size_t i = 0, chars = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        const std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        const bool escaped = c < 0x20 || c == 0x7F;
        const std::size_t printed = escaped ? kEscapeChars : 1;
        if (chars + printed > kMaxChars) break;
        if (escaped) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out.append(s.substr(i, n));
        }
        i += n;
        chars += printed;
    }
    if (i < s.size()) out += "...";
    return out;
}

class JsonSnapshotHandler {
public:
    JsonSnapshotHandler() { stack_.push_back(Frame{Kind::Root}); }

    std::string error;
    bool complete = false;
    // The stream being parsed, for read_float_run; null: every value comes
    // through the reader.
    rapidjson::MemoryStream* stream = nullptr;
    std::vector<NodeTable::Slot> node_slots;
    std::vector<EdgeTable::Slot> edge_slots;

    bool Null() { return scalar(Scalar{Scalar::Type::Null, {}, {}}); }
    bool Bool(bool) { return scalar(Scalar{Scalar::Type::Bool, {}, {}}); }
    bool Int(int v) { return Int64(v); }
    bool Uint(unsigned v) { return Uint64(v); }
    bool Int64(std::int64_t v) {
        if (v >= 0) return Uint64(static_cast<std::uint64_t>(v));
        Number n{Number::Form::Negative};
        n.i = v;
        return scalar(Scalar{Scalar::Type::Num, n, {}});
    }
    bool Uint64(std::uint64_t v) {
        Number n{Number::Form::NonNegative};
        n.u = v;
        return scalar(Scalar{Scalar::Type::Num, n, {}});
    }
    bool Double(double v) {
        Number n{Number::Form::Fraction};
        n.d = v;
        return scalar(Scalar{Scalar::Type::Num, n, {}});
    }
    // Numbers arrive as their literal text and are converted exactly here
    // (see number_from_literal for the reader's own conversion).
    bool RawNumber(const char* s, rapidjson::SizeType len, bool) {
        auto v = number_from_literal({s, len});
        if (!v) return fail("Number too big to be stored in double.");
        if (v->kind == JsonValue::Kind::Int) return Int64(v->i);
        if (v->kind == JsonValue::Kind::Uint) return Uint64(v->u);
        return Double(v->d);
    }
    bool String(const char* s, rapidjson::SizeType len, bool) {
        return scalar(Scalar{Scalar::Type::Str, {}, std::string_view(s, len)});
    }
    bool StartObject() { return open(true); }
    bool StartArray() {
        if (!open(false)) return false;
        if (stack_.back().kind == Kind::Embedding) read_float_run();
        return true;
    }
    bool Key(const char* s, rapidjson::SizeType len, bool);
    bool EndObject(rapidjson::SizeType) { return close(); }
    bool EndArray(rapidjson::SizeType) { return close(); }

private:
    struct Scalar {
        enum class Type : std::uint8_t { Null, Bool, Num, Str } type;
        Number num{Number::Form::NonNegative};
        std::string_view str;

        std::string describe() const {
            switch (type) {
                case Type::Null: return "null";
                case Type::Bool: return "boolean";
                case Type::Num: return num.describe();
                case Type::Str: break;
            }
            return "string";
        }
    };

    bool fail(std::string msg) {
        error = std::move(msg);
        return false;
    }
    bool type_error(const std::string& got, const std::string& expected) {
        return fail("invalid type: " + got + ", expected " + expected);
    }

    bool scalar(const Scalar& v);
    void read_float_run();
    bool store(Frame& f, const FieldSpec& spec, const Scalar& v);
    bool open(bool object);
    bool close();
    bool finish_record(Frame& f);
    void push(Kind kind, void* target) {
        Frame f{kind};
        f.target = target;
        if (kind == Kind::Dots) pairs_.clear();
        stack_.push_back(f);
    }

    // Integer checks: a fraction or an out-of-range value is refused.
    bool unsigned_value(const Scalar& v, std::uint64_t max, const char* type_name, std::uint64_t& out) {
        if (v.type != Scalar::Type::Num) return type_error(v.describe(), type_name);
        if (v.num.form == Number::Form::Fraction) return type_error(v.num.describe(), type_name);
        if (v.num.form == Number::Form::Negative || v.num.u > max)
            return fail("invalid value: " + v.num.describe() + ", expected " + type_name);
        out = v.num.u;
        return true;
    }

    std::vector<Frame> stack_;
    std::vector<VClock::Pair> pairs_;                // the clock being read (clocks never nest)
    std::array<float, kEmbeddingDims> floats_{};     // the float array being read
    PropertyMap props_;                              // the property map being read (maps never nest)
};

bool JsonSnapshotHandler::Key(const char* s, rapidjson::SizeType len, bool) {
    Frame& f = stack_.back();
    std::string_view k(s, len);
    switch (f.kind) {
        case Kind::Skip: return true;
        case Kind::Dots:
            if (!parse_actor(k, f.actor)) return fail("invalid actor `" + excerpt(k) + "`, expected a decimal u64");
            return true;
        case Kind::MapEntries:
            if (!valid_utf8(k)) return fail("key is not valid UTF-8");
            static_cast<PropertyMap*>(f.target)->entries.emplace_back(std::string(k), zelk_core::Entry{});
            return true;
        case Kind::SetEntries:
            if (!valid_utf8(k)) return fail("member is not valid UTF-8");
            static_cast<Orswot*>(f.target)->entries.emplace_back(std::string(k), VClock{});
            return true;
        case Kind::EmptyObject:
            return fail("invalid deferred table: its keys would be version vectors, expected an empty object");
        default: break;
    }
    auto fields = fields_of(f.kind);
    f.field = kUnknownField;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].name != k) continue;
        if (f.seen & (1u << i)) return fail("duplicate field `" + std::string(k) + "`");
        f.seen = static_cast<std::uint16_t>(f.seen | (1u << i));
        f.field = static_cast<std::uint8_t>(i);
        break;
    }
    return true;
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A number as the snapshot writer spells embedding values: JSON syntax, with
// a fraction or an exponent (so the reader, too, would convert it as a
// double), at most 24 digits before the exponent and at most 2 in it (far
// from every limit at which the reader refuses a number), converted exactly.
// Returns the end of the number and sets `out`; null for anything else,
// which is then left to the reader.
const char* plain_fraction(const char* p, const char* end, double& out) {
    const char* q = p;
    if (q < end && *q == '-') ++q;
    if (q == end || !is_digit(*q)) return nullptr;
    const char* digits_from = q;
    if (*q == '0') ++q;
    else
        while (q < end && is_digit(*q)) ++q;
    std::size_t digits = static_cast<std::size_t>(q - digits_from);
    bool marked = false;
    if (q < end && *q == '.') {
        const char* fraction = ++q;
        while (q < end && is_digit(*q)) ++q;
        if (q == fraction) return nullptr;
        digits += static_cast<std::size_t>(q - fraction);
        marked = true;
    }
    if (q < end && (*q == 'e' || *q == 'E')) {
        ++q;
        if (q < end && (*q == '+' || *q == '-')) ++q;
        const char* exponent = q;
        while (q < end && is_digit(*q)) ++q;
        if (q == exponent || q - exponent > 2) return nullptr;
        marked = true;
    }
    if (!marked || digits > 24) return nullptr;
    const auto [ptr, ec] = std::from_chars(p, q, out);
    return ec == std::errc() && ptr == q ? q : nullptr;
}

}  // namespace

// Embedding arrays are most of a snapshot's bytes, and the reader hands over
// each number with a call and a copy of its text: the plain ones are read
// here, straight from the stream, with the reader's own conversion (the
// literal as a double, rounded to f32). The reader calls StartArray with the
// stream at the '[' and takes that one character once the call returns. The
// run stops before anything else (a null, a space, a too long array, the
// ']'), and the stream is set back to the start of the last number read,
// which the reader then parses itself: it resumes right after an element, as
// after any value, so everything that follows is checked exactly as before.
void JsonSnapshotHandler::read_float_run() {
    if (!stream || stream->src_ == stream->end_) return;
    Frame& f = stack_.back();
    const char* const end = stream->end_;
    const char* p = stream->src_ + 1;
    const char* last = nullptr;  // start of the number held back for the reader
    double held = 0.0;
    std::size_t taken = f.count;
    while (taken < kEmbeddingDims) {
        double d;
        const char* after = plain_fraction(p, end, d);
        if (!after) break;
        if (last) floats_[f.count++] = to_f32(held);
        last = p;
        held = d;
        ++taken;
        if (after == end || *after != ',') break;
        p = after + 1;
    }
    if (last) stream->src_ = last - 1;
}

bool JsonSnapshotHandler::scalar(const Scalar& v) {
    Frame& f = stack_.back();
    switch (f.kind) {
        case Kind::Skip: return true;
        case Kind::Root: return type_error(v.describe(), "the arena object");
        case Kind::NodeSlots:
        case Kind::EdgeSlots: return type_error(v.describe(), "a slot object");
        case Kind::Spatial:
        case Kind::Embedding: {
            // Non-finite embedding values were written as null; they come
            // back as the one quiet NaN. Nowhere else is null a number.
            const bool nan = f.kind == Kind::Embedding && v.type == Scalar::Type::Null;
            if (v.type != Scalar::Type::Num && !nan) return type_error(v.describe(), "f32");
            std::size_t cap = f.kind == Kind::Spatial ? 2 : kEmbeddingDims;
            if (f.count >= cap)
                return fail("invalid length, expected " + std::string(cap == 2 ? "2" : "768") + " numbers");
            floats_[f.count++] = nan ? std::bit_cast<float>(kNullEmbeddingBits) : to_f32(v.num.as_double());
            return true;
        }
        case Kind::Dots: {
            std::uint64_t counter;
            if (!unsigned_value(v, UINT64_MAX, "u64", counter)) return false;
            pairs_.emplace_back(f.actor, counter);
            return true;
        }
        case Kind::MapEntries: return type_error(v.describe(), "an entry object");
        case Kind::SetEntries: return type_error(v.describe(), "a version vector object");
        case Kind::EmptyObject: return fail("unexpected value in a deferred table");
        default: break;
    }
    if (f.field == kUnknownField) return true;
    const FieldSpec& spec = fields_of(f.kind)[f.field];
    if (v.type == Scalar::Type::Null && spec.nullable) return true;  // absent
    return store(f, spec, v);
}

bool JsonSnapshotHandler::store(Frame& f, const FieldSpec& spec, const Scalar& v) {
    std::uint64_t u = 0;
    switch (spec.expect) {
        case Expect::U64:
            if (!unsigned_value(v, UINT64_MAX, "u64", u)) return false;
            static_cast<zelk_core::Node*>(f.target)->id = u;  // the only u64 field
            return true;
        case Expect::I64: {
            if (v.type != Scalar::Type::Num || v.num.form == Number::Form::Fraction)
                return type_error(v.describe(), "i64");
            std::int64_t i;
            if (v.num.form == Number::Form::Negative) {
                i = v.num.i;
            } else {
                if (v.num.u > static_cast<std::uint64_t>(INT64_MAX))
                    return fail("invalid value: " + v.num.describe() + ", expected i64");
                i = static_cast<std::int64_t>(v.num.u);
            }
            static_cast<zelk_core::Node*>(f.target)->marker = i;  // the only i64 field
            return true;
        }
        case Expect::U32: {
            if (!unsigned_value(v, UINT32_MAX, "u32", u)) return false;
            auto u32 = static_cast<std::uint32_t>(u);
            if (f.kind == Kind::NodeSlot)
                static_cast<NodeTable::Slot*>(f.target)->version = u32;
            else if (f.kind == Kind::EdgeSlot)
                static_cast<EdgeTable::Slot*>(f.target)->version = u32;
            else if (f.field == 0)
                static_cast<SlotKey*>(f.target)->idx = u32;
            else
                static_cast<SlotKey*>(f.target)->version = u32;
            return true;
        }
        case Expect::F32:
            if (v.type != Scalar::Type::Num) return type_error(v.describe(), "f32");
            static_cast<zelk_core::Edge*>(f.target)->weight = to_f32(v.num.as_double());  // the only f32 field
            return true;
        case Expect::Str:
            if (v.type != Scalar::Type::Str) return type_error(v.describe(), "a string");
            if (!valid_utf8(v.str)) return fail("string is not valid UTF-8");
            static_cast<zelk_core::Node*>(f.target)->workspace_id.emplace(v.str);  // the only string field
            return true;
        case Expect::EdgeTypeName: {
            if (v.type != Scalar::Type::Str) return type_error(v.describe(), expected_text(spec.expect, spec.child));
            auto t = edge_type_from_name(v.str);
            if (!t)
                return fail("unknown variant `" + excerpt(v.str) + "`, expected " +
                            expected_text(spec.expect, spec.child));
            static_cast<zelk_core::Edge*>(f.target)->edge_type = *t;
            return true;
        }
        case Expect::Object:
        case Expect::Array: break;
    }
    return type_error(v.describe(), expected_text(spec.expect, spec.child));
}

bool JsonSnapshotHandler::open(bool object) {
    Frame& f = stack_.back();
    const char* got = object ? "map" : "sequence";
    switch (f.kind) {
        case Kind::Skip: ++f.count; return true;
        case Kind::Root:
            if (!object) return type_error(got, "the arena object");
            push(Kind::Arena, nullptr);
            return true;
        case Kind::NodeSlots:
            if (!object) return type_error(got, "a slot object");
            if (node_slots.size() >= kMaxDecodedSlots) return fail(std::string(kTooManySlots));
            node_slots.emplace_back();
            push(Kind::NodeSlot, &node_slots.back());
            return true;
        case Kind::EdgeSlots:
            if (!object) return type_error(got, "a slot object");
            if (edge_slots.size() >= kMaxDecodedSlots) return fail(std::string(kTooManySlots));
            edge_slots.emplace_back();
            push(Kind::EdgeSlot, &edge_slots.back());
            return true;
        case Kind::Spatial:
        case Kind::Embedding: return type_error(got, "f32");
        case Kind::Dots: return type_error(got, "u64");
        case Kind::MapEntries:
            if (!object) return type_error(got, "an entry object");
            push(Kind::Entry, &static_cast<PropertyMap*>(f.target)->entries.back().second);
            return true;
        case Kind::SetEntries:
            if (!object) return type_error(got, "a version vector object");
            push(Kind::Clock, &static_cast<Orswot*>(f.target)->entries.back().second);
            return true;
        case Kind::EmptyObject: return fail("unexpected value in a deferred table");
        default: break;
    }
    if (f.field == kUnknownField) {
        Frame skip{Kind::Skip};
        skip.count = 1;
        stack_.push_back(skip);
        return true;
    }
    const FieldSpec& spec = fields_of(f.kind)[f.field];
    if (spec.expect != (object ? Expect::Object : Expect::Array))
        return type_error(got, expected_text(spec.expect, spec.child));
    void* target = nullptr;
    switch (f.kind) {
        case Kind::NodeSlot: target = &static_cast<NodeTable::Slot*>(f.target)->value.emplace(); break;
        case Kind::EdgeSlot: target = &static_cast<EdgeTable::Slot*>(f.target)->value.emplace(); break;
        case Kind::Node: {
            // The map is read in full form and handed to the node as it closes.
            auto* node = static_cast<zelk_core::Node*>(f.target);
            if (spec.child == Kind::PropMap) props_ = PropertyMap{};
            target = spec.child == Kind::PropMap ? static_cast<void*>(&props_) : static_cast<void*>(node);
            break;
        }
        case Kind::Edge: {
            auto* edge = static_cast<zelk_core::Edge*>(f.target);
            target = f.field == 0 ? &edge->source : &edge->target;
            break;
        }
        case Kind::PropMap: {
            auto* map = static_cast<PropertyMap*>(f.target);
            target = spec.child == Kind::Clock ? static_cast<void*>(&map->clock) : static_cast<void*>(map);
            break;
        }
        case Kind::Clock: target = f.target; break;
        case Kind::Entry: {
            auto* entry = static_cast<zelk_core::Entry*>(f.target);
            target = spec.child == Kind::Clock ? static_cast<void*>(&entry->clock) : static_cast<void*>(&entry->val);
            break;
        }
        case Kind::Set: {
            auto* set = static_cast<Orswot*>(f.target);
            target = spec.child == Kind::Clock ? static_cast<void*>(&set->clock) : static_cast<void*>(set);
            break;
        }
        default: break;  // the arena's tables are members of the reader
    }
    push(spec.child, target);
    return true;
}

bool JsonSnapshotHandler::finish_record(Frame& f) {
    auto fields = fields_of(f.kind);
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (fields[i].required && !(f.seen & (1u << i)))
            return fail("missing field `" + std::string(fields[i].name) + "`");
    switch (f.kind) {
        case Kind::NodeSlot:
            if (!consistent_slot(*static_cast<NodeTable::Slot*>(f.target)))
                return fail(std::string(kInconsistentOccupation));
            break;
        case Kind::EdgeSlot:
            if (!consistent_slot(*static_cast<EdgeTable::Slot*>(f.target)))
                return fail(std::string(kInconsistentOccupation));
            break;
        case Kind::KeyRecord: {
            auto* key = static_cast<SlotKey*>(f.target);
            *key = normalise_edge_key(key->idx, key->version);
            break;
        }
        case Kind::Node:
            static_cast<zelk_core::Node*>(f.target)->properties = CompactMap::from_full(std::move(props_));
            break;
        case Kind::Arena: complete = true; break;
        default: break;
    }
    return true;
}

bool JsonSnapshotHandler::close() {
    Frame& f = stack_.back();
    switch (f.kind) {
        case Kind::Skip:
            if (--f.count == 0) stack_.pop_back();
            return true;
        case Kind::Spatial:
        case Kind::Embedding: {
            std::size_t want = f.kind == Kind::Spatial ? 2 : kEmbeddingDims;
            if (f.count != want)
                return fail("invalid length " + std::to_string(f.count) + ", expected " + std::to_string(want) +
                            " numbers");
            auto* node = static_cast<zelk_core::Node*>(f.target);
            if (f.kind == Kind::Spatial) {
                node->spatial = std::array<float, 2>{floats_[0], floats_[1]};
            } else {
                node->embedding = std::make_unique<zelk_core::Embedding>();
                std::memcpy(node->embedding->values.data(), floats_.data(), sizeof floats_);
            }
            break;
        }
        case Kind::Dots:
            *static_cast<VClock*>(f.target) = clock_from_pairs(std::move(pairs_));
            pairs_ = {};
            break;
        case Kind::MapEntries: normalise_entries(static_cast<PropertyMap*>(f.target)->entries); break;
        case Kind::SetEntries: dedupe_members(static_cast<Orswot*>(f.target)->entries); break;
        case Kind::NodeSlots:
        case Kind::EdgeSlots:
        case Kind::EmptyObject: break;
        default:
            if (!finish_record(f)) return false;
            break;
    }
    stack_.pop_back();
    return true;
}

// "line L column C" of a byte offset, both counted from 1.
std::string position(std::string_view text, std::size_t offset) {
    offset = std::min(offset, text.size());
    std::size_t line = 1, line_start = 0;
    for (std::size_t i = 0; i < offset; ++i)
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    return "line " + std::to_string(line) + " column " + std::to_string(offset - line_start + 1);
}

}  // namespace

std::optional<GraphArena> decode_json_snapshot(std::string_view text, std::string& error) {
    try {
        JsonSnapshotHandler reader;
        rapidjson::Reader parser;
        rapidjson::MemoryStream ms(text.data(), text.size());
        reader.stream = &ms;
        constexpr unsigned flags =
            rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseValidateEncodingFlag;
        rapidjson::ParseResult r = parser.Parse<flags>(ms, reader);
        if (r.IsError()) {
            std::string what = r.Code() == rapidjson::kParseErrorTermination && !reader.error.empty()
                                   ? reader.error
                                   : std::string(rapidjson::GetParseError_En(r.Code()));
            error = what + " at " + position(text, r.Offset());
            return std::nullopt;
        }
        if (!reader.complete) {
            error = "invalid type, expected the arena object";
            return std::nullopt;
        }
        GraphArena arena;
        auto nodes = assemble_table<zelk_core::Node, NodeKey>(std::move(reader.node_slots), error);
        if (!nodes) return std::nullopt;
        auto edges = assemble_table<zelk_core::Edge, EdgeKey>(std::move(reader.edge_slots), error);
        if (!edges) return std::nullopt;
        arena.nodes = std::move(*nodes);
        arena.edges = std::move(*edges);
        arena.rebuild_index();  // the tables were filled directly
        return arena;
    } catch (const std::bad_alloc&) {
        error = "out of memory while decoding";
    } catch (const std::length_error&) {
        error = "out of memory while decoding";
    }
    return std::nullopt;
}

}  // namespace zelk_core
