#pragma once
// Compact JSON text: no spaces, the escapes below, numbers in one fixed format.
// Callers emit object keys in the order they want; results list them in
// ascending byte order.

#include <cassert>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelk_core {

// Appends a 64-bit float: shortest round-trip digits; integers get ".0";
// exponent form below 1e-6 and from 1e21; non-finite values print as null.
void append_double(std::string& out, double v);
// The same for a 32-bit float, with the shortest digits that read back as the
// same 32-bit value.
void append_float32(std::string& out, float v);
// Appends `s` quoted, escaping '"', '\\' and the control characters.
void append_json_string(std::string& out, std::string_view s);

// The same renderings into a caller's buffer, for writers that size their
// output before writing it. Each returns the end of what it wrote.
inline constexpr std::size_t kMaxNumberChars = 32;  // bound of write_double
char* write_double(char* out, double v);
char* write_float32(char* out, float v);  // needs kMaxNumberChars bytes of room; may scribble past its end
// v[0], v[1], ... as write_float32 writes them, separated by commas (no
// brackets), into room for n * (kMaxNumberChars + 1) bytes; for long arrays
// such as embeddings.
char* write_float32_list(char* out, const float* v, std::size_t n);
inline constexpr std::size_t kFloat32ListBatch = 64;  // a batch for callers formatting into a small buffer
// write_double for a ranking score: the same bytes for every value, sooner
// for the usual ones (from 0.1 up to 1).
char* write_score(char* out, double score);
// json_string_size(s) is the exact size of what write_json_string writes.
std::size_t json_string_size(std::string_view s);
char* write_json_string(char* out, std::string_view s);
// The position of the first byte at or after `from` that append_json_string
// escapes, or s.size() when there is none.
std::size_t next_json_escape(std::string_view s, std::size_t from);

class JsonWriter {
public:
    JsonWriter() = default;
    explicit JsonWriter(std::size_t reserve) { out_.reserve(reserve); }

    JsonWriter& begin_object() { sep(); out_ += '{'; first_ = true; opened_object(); return *this; }
    JsonWriter& end_object() { out_ += '}'; first_ = false; closed_object(); return *this; }
    JsonWriter& begin_array() { sep(); out_ += '['; first_ = true; return *this; }
    JsonWriter& end_array() { out_ += ']'; first_ = false; return *this; }
    JsonWriter& key(std::string_view k) {
        wrote_key(k);
        sep();
        append_json_string(out_, k);
        out_ += ':';
        first_ = true;
        return *this;
    }

    JsonWriter& string(std::string_view s) { sep(); append_json_string(out_, s); return *this; }
    JsonWriter& null() { sep(); out_ += "null"; return *this; }
    JsonWriter& boolean(bool b) { sep(); out_ += b ? "true" : "false"; return *this; }
    JsonWriter& int64(std::int64_t v);
    JsonWriter& uint64(std::uint64_t v);
    JsonWriter& float64(double v) { sep(); append_double(out_, v); return *this; }
    JsonWriter& float32(float v) { sep(); append_float32(out_, v); return *this; }
    // Splices already-rendered JSON in as one value.
    JsonWriter& raw(std::string_view json) { sep(); out_ += json; return *this; }
    // Optional string: null when absent.
    template <class Opt>
    JsonWriter& opt_string(const Opt& o) { return o ? string(*o) : null(); }

    // Shorthands for one member.
    JsonWriter& member(std::string_view k, std::string_view v) { return key(k).string(v); }

    const std::string& str() const { return out_; }
    std::string take() { return std::move(out_); }
    std::string& buffer() { return out_; }

private:
    void sep() {
        if (!first_) out_ += ',';
        first_ = false;
    }
#ifdef NDEBUG
    void opened_object() {}
    void closed_object() {}
    void wrote_key(std::string_view) {}
#else
    // Answers list object keys in ascending byte order: checked as they are
    // written, in builds with assertions.
    void opened_object() { last_keys_.emplace_back(); }
    void closed_object() {
        assert(!last_keys_.empty());
        last_keys_.pop_back();
    }
    void wrote_key(std::string_view k) {
        assert(!last_keys_.empty() && "a key outside an object");
        auto& last = last_keys_.back();
        assert((!last || *last < k) && "object keys must be written in ascending byte order, once each");
        last = std::string(k);
    }
    std::vector<std::optional<std::string>> last_keys_;
#endif
    std::string out_;
    bool first_ = true;
};

}  // namespace zelk_core
