#include "property_map/compact_map.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <utility>

#include "property_map/intern.hpp"

namespace zelk_core {

namespace {

// The one key whose values repeat across most nodes ("Rule", "ProjectGoal",
// ...): its values are interned like the keys.
constexpr std::string_view kInternedValueKey = "node_type";

void put_varint(std::string& out, std::uint64_t v) {
    while (v >= 0x80) {
        out += static_cast<char>((v & 0x7F) | 0x80);
        v >>= 7;
    }
    out += static_cast<char>(v);
}

void put_text(std::string& out, std::string_view text, bool intern) {
    if (intern) {
        if (auto id = property_texts().intern(text)) {
            put_varint(out, std::uint64_t{*id} << 1);
            return;
        }
    }
    put_varint(out, (std::uint64_t{text.size()} << 1) | 1);
    out.append(text);
}

// A block from its body: the body size, then the body.
unsigned char* make_block(std::string_view body) {
    std::string prefix;
    put_varint(prefix, body.size());
    auto* b = static_cast<unsigned char*>(std::malloc(prefix.size() + body.size()));
    if (!b) throw std::bad_alloc();
    std::memcpy(b, prefix.data(), prefix.size());
    std::memcpy(b + prefix.size(), body.data(), body.size());
    return b;
}

std::size_t block_size(const unsigned char* b) {
    CompactMap::Cursor c{b};
    std::size_t body = static_cast<std::size_t>(c.varint());
    return static_cast<std::size_t>(c.p - b) + body;
}

struct Header {
    Actor actor;
    Counter counter;
    std::size_t keys;
    CompactMap::Cursor first_key;
};

Header header_of(const unsigned char* b) {
    CompactMap::Cursor c{b};
    c.varint();  // body size
    Header h{};
    h.actor = c.varint();
    h.counter = c.varint();
    h.keys = static_cast<std::size_t>(c.varint());
    h.first_key = c;
    return h;
}

// The single pair of `clock` when it is exactly one pair of `actor`.
std::optional<Counter> single_counter(const VClock& clock, Actor actor) {
    const auto& d = clock.dots();
    if (d.size() != 1 || d[0].first != actor) return std::nullopt;
    return d[0].second;
}

VClock one_dot(Actor actor, Counter counter) {
    VClock c;
    c.set_dots({{actor, counter}});
    return c;
}

// Reused encoding buffer.
std::string& scratch() {
    thread_local std::string s;
    s.clear();
    return s;
}

}  // namespace

std::string_view CompactMap::Cursor::text() {
    std::uint64_t tag = varint();
    if (tag & 1) {
        std::string_view s(reinterpret_cast<const char*>(p), static_cast<std::size_t>(tag >> 1));
        p += tag >> 1;
        return s;
    }
    return property_texts().text(static_cast<std::uint32_t>(tag >> 1));
}

CompactMap::Cursor CompactMap::keys_start(const unsigned char* block, std::size_t& count) {
    Header h = header_of(block);
    count = h.keys;
    return h.first_key;
}

// --- lifetime ---------------------------------------------------------------

void CompactMap::release() noexcept {
    if (PropertyMap* f = full_mut())
        delete f;
    else
        std::free(block());
    bits_ = 0;
}

void CompactMap::set_full(PropertyMap map) {
    auto* f = new PropertyMap(std::move(map));
    release();
    bits_ = reinterpret_cast<std::uintptr_t>(f) | kFullTag;
}

CompactMap::CompactMap(const CompactMap& other) {
    if (const PropertyMap* f = other.full()) {
        set_full(*f);
    } else if (const unsigned char* b = other.block()) {
        std::size_t n = block_size(b);
        auto* copy = static_cast<unsigned char*>(std::malloc(n));
        if (!copy) throw std::bad_alloc();
        std::memcpy(copy, b, n);
        bits_ = reinterpret_cast<std::uintptr_t>(copy);
    }
}

CompactMap& CompactMap::operator=(const CompactMap& other) {
    if (this != &other) {
        CompactMap copy(other);
        *this = std::move(copy);
    }
    return *this;
}

CompactMap& CompactMap::operator=(CompactMap&& other) noexcept {
    if (this != &other) {
        release();
        bits_ = other.bits_;
        other.bits_ = 0;
    }
    return *this;
}

// --- conversion -------------------------------------------------------------

CompactMap CompactMap::from_full(PropertyMap map) {
    CompactMap out;
    if (map.clock.empty() && map.entries.empty() && map.deferred.empty()) return out;
    bool simple = map.deferred.empty() && map.clock.dots().size() == 1;
    Actor actor = simple ? map.clock.dots()[0].first : 0;
    for (std::size_t i = 0; simple && i < map.entries.size(); ++i) {
        const Entry& e = map.entries[i].second;
        if (!e.val.deferred.empty() || e.val.entries.empty()) {
            simple = false;
            break;
        }
        Counter top = 0;
        for (const auto& m : e.val.entries) {
            auto n = single_counter(m.second, actor);
            if (!n) {
                simple = false;
                break;
            }
            top = std::max(top, *n);
        }
        if (simple && (single_counter(e.clock, actor) != top || single_counter(e.val.clock, actor) != top))
            simple = false;
    }
    if (!simple) {
        out.set_full(std::move(map));
        return out;
    }
    std::string& body = scratch();
    put_varint(body, actor);
    put_varint(body, map.clock.dots()[0].second);
    put_varint(body, map.entries.size());
    for (const auto& [key, e] : map.entries) {
        put_text(body, key, true);
        put_varint(body, e.val.entries.size());
        bool intern_values = key == kInternedValueKey;
        for (const auto& [member, clock] : e.val.entries) {
            put_varint(body, clock.dots()[0].second);
            put_text(body, member, intern_values);
        }
    }
    out.bits_ = reinterpret_cast<std::uintptr_t>(make_block(body));
    return out;
}

PropertyMap CompactMap::to_full() const {
    if (const PropertyMap* f = full()) return *f;
    PropertyMap m;
    const unsigned char* b = block();
    if (!b) return m;
    Header h = header_of(b);
    m.clock = one_dot(h.actor, h.counter);
    m.entries.reserve(h.keys);
    for_each_key([&](std::string_view key, const Members& members) {
        Entry e;
        e.clock = one_dot(h.actor, members.max_counter());
        e.val.clock = e.clock;
        e.val.entries.reserve(members.size());
        members.for_each([&](std::string_view value, Counter n) {
            e.val.entries.emplace_back(std::string(value), one_dot(h.actor, n));
        });
        m.entries.emplace_back(std::string(key), std::move(e));
    });
    return m;
}

// --- writes -----------------------------------------------------------------

void CompactMap::fallback_write(std::string_view key, std::string_view value, Actor actor) {
    PropertyMap m = to_full();
    m.write(key, value, actor);
    *this = from_full(std::move(m));
}

void CompactMap::write(std::string_view key, std::string_view value, Actor actor) {
    if (PropertyMap* f = full_mut()) {
        f->write(key, value, actor);
        return;
    }
    const unsigned char* b = block();
    std::string& body = scratch();
    if (!b) {
        // The first write: clock {actor: 1}, one key, one member.
        put_varint(body, actor);
        put_varint(body, 1);
        put_varint(body, 1);
        put_text(body, key, true);
        put_varint(body, 1);
        put_varint(body, 1);
        put_text(body, value, key == kInternedValueKey);
        bits_ = reinterpret_cast<std::uintptr_t>(make_block(body));
        return;
    }
    Header h = header_of(b);
    if (h.actor != actor || h.counter == std::numeric_limits<Counter>::max()) {
        fallback_write(key, value, actor);
        return;
    }
    // The new dot is above every counter of the map, so the key's clocks move
    // to it and the member it adds (or re-adds) carries it: the map stays in
    // compact form.
    Counter dot = h.counter + 1;
    Cursor c = h.first_key;
    bool placed = false, added = false;
    std::string keys;
    keys.reserve(block_size(b) + key.size() + value.size() + 16);
    auto put_new_key = [&] {
        put_text(keys, key, true);
        put_varint(keys, 1);
        put_varint(keys, dot);
        put_text(keys, value, key == kInternedValueKey);
        placed = true;
        added = true;
    };
    for (std::size_t i = 0; i < h.keys; ++i) {
        const unsigned char* start = c.p;
        std::string_view k = c.text();
        const unsigned char* after_key = c.p;
        std::size_t members = static_cast<std::size_t>(c.varint());
        if (!placed && k > key) put_new_key();
        if (k != key) {
            for (std::size_t j = 0; j < members; ++j) {
                c.varint();
                c.skip_text();
            }
            keys.append(reinterpret_cast<const char*>(start), static_cast<std::size_t>(c.p - start));
            continue;
        }
        keys.append(reinterpret_cast<const char*>(start), static_cast<std::size_t>(after_key - start));
        std::string member_bytes;
        bool found = false;
        for (std::size_t j = 0; j < members; ++j) {
            Counter n = c.varint();
            const unsigned char* text_start = c.p;
            std::string_view v = c.text();
            if (v == value) {
                n = dot;
                found = true;
            }
            put_varint(member_bytes, n);
            member_bytes.append(reinterpret_cast<const char*>(text_start), static_cast<std::size_t>(c.p - text_start));
        }
        put_varint(keys, members + (found ? 0 : 1));
        keys += member_bytes;
        if (!found) {
            put_varint(keys, dot);
            put_text(keys, value, key == kInternedValueKey);
        }
        placed = true;
    }
    if (!placed) put_new_key();
    std::size_t new_count = h.keys + (added ? 1 : 0);
    put_varint(body, actor);
    put_varint(body, dot);
    put_varint(body, new_count);
    body += keys;
    unsigned char* fresh = make_block(body);  // built before the old block (which `value` may view) goes
    std::free(block());
    bits_ = reinterpret_cast<std::uintptr_t>(fresh);
}

// --- reads ------------------------------------------------------------------

std::optional<std::string_view> CompactMap::read(std::string_view key) const {
    if (const PropertyMap* f = full()) return f->read(key);
    const unsigned char* b = block();
    if (!b) return std::nullopt;
    std::size_t count;
    Cursor c = keys_start(b, count);
    for (std::size_t i = 0; i < count; ++i) {
        std::string_view k = c.text();
        std::size_t members = static_cast<std::size_t>(c.varint());
        if (k == key) {
            // The latest member: highest counter, then the larger bytes.
            Counter best_n = c.varint();
            std::string_view best = c.text();
            for (std::size_t j = 1; j < members; ++j) {
                Counter n = c.varint();
                std::string_view v = c.text();
                if (n > best_n || (n == best_n && v > best)) {
                    best_n = n;
                    best = v;
                }
            }
            return best;
        }
        if (k > key) break;  // keys ascend
        for (std::size_t j = 0; j < members; ++j) {
            c.varint();
            c.skip_text();
        }
    }
    return std::nullopt;
}

std::vector<std::string_view> CompactMap::read_all(std::string_view key) const {
    if (const PropertyMap* f = full()) return f->read_all(key);
    std::vector<std::string_view> out;
    std::vector<std::pair<Counter, std::string_view>> members;
    for_each_key([&](std::string_view k, const Members& m) {
        if (k != key) return;
        members.reserve(m.size());
        m.for_each([&](std::string_view v, Counter n) { members.emplace_back(n, v); });
    });
    // Oldest first: lower counter, then the smaller bytes.
    std::sort(members.begin(), members.end());
    out.reserve(members.size());
    for (const auto& m : members) out.push_back(m.second);
    return out;
}

std::vector<std::string_view> CompactMap::keys() const {
    std::vector<std::string_view> out;
    if (const PropertyMap* f = full()) {
        out.reserve(f->entries.size());
        for (const auto& e : f->entries) out.push_back(e.first);
        return out;
    }
    for_each_key([&](std::string_view k, const Members&) { out.push_back(k); });
    return out;
}

std::size_t CompactMap::key_count() const {
    if (const PropertyMap* f = full()) return f->entries.size();
    const unsigned char* b = block();
    return b ? header_of(b).keys : 0;
}

Actor CompactMap::actor() const { return header_of(block()).actor; }
Counter CompactMap::counter() const { return header_of(block()).counter; }

bool CompactMap::operator==(const CompactMap& other) const { return to_full() == other.to_full(); }

}  // namespace zelk_core
