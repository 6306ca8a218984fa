#include "property_map/compact_map.hpp"

#include <algorithm>
#include <cassert>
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

std::size_t varint_size(std::uint64_t v) {
    std::size_t n = 1;
    for (; v >= 0x80; v >>= 7) ++n;
    return n;
}

unsigned char* write_varint(unsigned char* p, std::uint64_t v) {
    while (v >= 0x80) {
        *p++ = static_cast<unsigned char>((v & 0x7F) | 0x80);
        v >>= 7;
    }
    *p++ = static_cast<unsigned char>(v);
    return p;
}

void put_varint(std::string& out, std::uint64_t v) {
    unsigned char bytes[10];
    out.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(write_varint(bytes, v) - bytes));
}

// A text as a block holds it: a tag (an interned id, or the length of the
// bytes that follow), then those bytes when it is not interned.
struct EncodedText {
    std::uint64_t tag;
    std::string_view inline_bytes;
    std::size_t size() const { return varint_size(tag) + inline_bytes.size(); }
};

EncodedText encode_text(std::string_view text, bool intern) {
    if (intern) {
        if (auto id = property_texts().intern(text)) return {std::uint64_t{*id} << 1, {}};
    }
    return {(std::uint64_t{text.size()} << 1) | 1, text};
}

void put_text(std::string& out, std::string_view text, bool intern) {
    const EncodedText t = encode_text(text, intern);
    put_varint(out, t.tag);
    out.append(t.inline_bytes);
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
};

Header header_of(const unsigned char* b) {
    CompactMap::Cursor c{b};
    c.varint();  // body size
    Header h{};
    h.actor = c.varint();
    h.counter = c.varint();
    return h;
}

// Builds a block key by key, in ascending key order.
class BlockBuilder {
public:
    // `key` and `members` already encoded.
    void add(std::string_view key, std::string_view members) {
        dir_.append(key);
        put_varint(dir_, area_.size());
        area_.append(members);
        ++keys_;
    }
    unsigned char* finish(Actor actor, Counter counter) {
        std::string& body = scratch();
        put_varint(body, actor);
        put_varint(body, counter);
        put_varint(body, keys_);
        put_varint(body, dir_.size());
        body += dir_;
        body += area_;
        return make_block(body);
    }

private:
    static std::string& scratch() {
        thread_local std::string s;
        s.clear();
        return s;
    }
    std::string dir_, area_;
    std::size_t keys_ = 0;
};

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

}  // namespace

std::string_view CompactMap::Cursor::text() {
    std::uint64_t tag = varint();
    if (tag & 1) {
        std::string_view s(reinterpret_cast<const char*>(p), static_cast<std::size_t>(tag >> 1));
        p += tag >> 1;
        return s;
    }
    return property_texts().view(static_cast<std::uint32_t>(tag >> 1));
}

CompactMap::Layout CompactMap::layout_of(const unsigned char* block) {
    Cursor c{block};
    c.varint();  // body size
    c.varint();  // actor
    c.varint();  // map counter
    Layout l{};
    l.keys = static_cast<std::size_t>(c.varint());
    std::size_t dir = static_cast<std::size_t>(c.varint());
    l.directory = c;
    l.area = c.p + dir;
    return l;
}

CompactMap::Members CompactMap::members_at(const unsigned char* area, std::uint64_t offset) {
    Cursor c{area + offset};
    Members m;
    m.count_ = static_cast<std::size_t>(c.varint());
    m.first_ = c.p;
    for (std::size_t j = 0; j < m.count_; ++j) {
        Counter n = c.varint();
        if (n > m.max_) m.max_ = n;
        c.skip_text();
    }
    return m;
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
    BlockBuilder builder;
    std::string key_bytes, member_bytes;
    for (const auto& [key, e] : map.entries) {
        key_bytes.clear();
        member_bytes.clear();
        put_text(key_bytes, key, true);
        put_varint(member_bytes, e.val.entries.size());
        bool intern_values = key == kInternedValueKey;
        for (const auto& [member, clock] : e.val.entries) {
            put_varint(member_bytes, clock.dots()[0].second);
            put_text(member_bytes, member, intern_values);
        }
        builder.add(key_bytes, member_bytes);
    }
    out.bits_ = reinterpret_cast<std::uintptr_t>(builder.finish(actor, map.clock.dots()[0].second));
    return out;
}

CompactMap CompactMap::from_simple(Actor actor, Counter counter, std::span<const SimpleKey> keys) {
    // The same bytes from_full writes for the same map, in the same order
    // (texts are offered to the intern table in that order too).
    thread_local std::string key_bytes, member_bytes;
    BlockBuilder builder;
    for (const SimpleKey& k : keys) {
        key_bytes.clear();
        member_bytes.clear();
        put_text(key_bytes, k.key, true);
        put_varint(member_bytes, k.members.size());
        bool intern_values = k.key == kInternedValueKey;
        for (const SimpleMember& m : k.members) {
            put_varint(member_bytes, m.counter);
            put_text(member_bytes, m.value, intern_values);
        }
        builder.add(key_bytes, member_bytes);
    }
    CompactMap out;
    out.bits_ = reinterpret_cast<std::uintptr_t>(builder.finish(actor, counter));
    return out;
}

CompactMap CompactMap::from_writes(Actor actor, std::span<const Write> writes) {
    // Write i (from 1) adds its key with one member at dot i, and the map's
    // counter ends at the number of writes. Keys and values are offered to
    // the intern table in write order (as each write would offer them), then
    // laid out by key. A repeated key, or more writes than a small table
    // holds, take the writes one by one.
    //
    // Every size is known once the texts are interned, so the block is
    // allocated once and written in place: a record is made on every insert,
    // and staging its bytes in strings cost as much as the rest of it.
    constexpr std::size_t kMax = 8;
    bool simple = !writes.empty() && writes.size() <= kMax;
    for (std::size_t i = 0; simple && i < writes.size(); ++i)
        for (std::size_t j = 0; j < i; ++j) simple = simple && writes[j].key != writes[i].key;
    if (!simple) {
        CompactMap m;
        for (const Write& w : writes) m.write(w.key, w.value, actor);
        return m;
    }
    struct Encoded {
        std::string_view key;
        EncodedText key_text, value_text;
        std::uint64_t counter;
        std::size_t members_size;
    };
    Encoded enc[kMax];
    const std::size_t n = writes.size();
    for (std::size_t i = 0; i < n; ++i) {
        Encoded& e = enc[i];
        e.key = writes[i].key;
        e.key_text = encode_text(writes[i].key, true);
        e.value_text = encode_text(writes[i].value, writes[i].key == kInternedValueKey);
        e.counter = i + 1;
        e.members_size = varint_size(1) + varint_size(e.counter) + e.value_text.size();
    }
    for (std::size_t i = 1; i < n; ++i)  // by key: a few entries, so insertion
        for (std::size_t j = i; j > 0 && enc[j].key < enc[j - 1].key; --j) std::swap(enc[j], enc[j - 1]);
    std::size_t directory = 0, area = 0;
    for (std::size_t i = 0; i < n; ++i) {
        directory += enc[i].key_text.size() + varint_size(area);
        area += enc[i].members_size;
    }
    const std::size_t body = varint_size(actor) + varint_size(n) + varint_size(n) + varint_size(directory) +
                             directory + area;
    const std::size_t total = varint_size(body) + body;
    auto* block = static_cast<unsigned char*>(std::malloc(total));
    if (!block) throw std::bad_alloc();
    unsigned char* p = block;
    auto put = [&p](std::uint64_t v) { p = write_varint(p, v); };
    auto put_bytes = [&p](std::string_view bytes) {
        if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
        p += bytes.size();
    };
    put(body);
    put(actor);
    put(n);
    put(n);
    put(directory);
    std::size_t offset = 0;
    for (std::size_t i = 0; i < n; ++i) {
        put(enc[i].key_text.tag);
        put_bytes(enc[i].key_text.inline_bytes);
        put(offset);
        offset += enc[i].members_size;
    }
    for (std::size_t i = 0; i < n; ++i) {
        put(1);
        put(enc[i].counter);
        put(enc[i].value_text.tag);
        put_bytes(enc[i].value_text.inline_bytes);
    }
    assert(static_cast<std::size_t>(p - block) == total);
    CompactMap out;
    out.bits_ = reinterpret_cast<std::uintptr_t>(block);
    return out;
}

PropertyMap CompactMap::to_full() const {
    if (const PropertyMap* f = full()) return *f;
    PropertyMap m;
    const unsigned char* b = block();
    if (!b) return m;
    Header h = header_of(b);
    m.clock = one_dot(h.actor, h.counter);
    m.entries.reserve(layout_of(b).keys);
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
    Counter dot = 1;  // the first write: clock {actor: 1}
    if (b) {
        Header h = header_of(b);
        if (h.actor != actor || h.counter == std::numeric_limits<Counter>::max()) {
            fallback_write(key, value, actor);
            return;
        }
        dot = h.counter + 1;
    }
    // The new dot is above every counter of the map, so the key's clocks move
    // to it and the member it adds (or re-adds) carries it: the map stays in
    // compact form.
    bool intern_values = key == kInternedValueKey;
    BlockBuilder builder;
    std::string key_bytes, member_bytes;
    auto add_new_key = [&] {
        key_bytes.clear();
        member_bytes.clear();
        put_text(key_bytes, key, true);
        put_varint(member_bytes, 1);
        put_varint(member_bytes, dot);
        put_text(member_bytes, value, intern_values);
        builder.add(key_bytes, member_bytes);
    };
    bool placed = false;
    if (b) {
        Layout l = layout_of(b);
        for (std::size_t i = 0; i < l.keys; ++i) {
            const unsigned char* key_start = l.directory.p;
            std::string_view k = l.directory.text();
            std::string_view k_bytes(reinterpret_cast<const char*>(key_start),
                                     static_cast<std::size_t>(l.directory.p - key_start));
            Members m = members_at(l.area, l.directory.varint());
            if (!placed && k > key) {
                add_new_key();
                placed = true;
            }
            // A key's members run from its count to the end of its last text.
            Cursor c{m.first_};
            for (std::size_t j = 0; j < m.count_; ++j) {
                c.varint();
                c.skip_text();
            }
            if (k != key) {
                member_bytes.clear();
                put_varint(member_bytes, m.count_);
                member_bytes.append(reinterpret_cast<const char*>(m.first_), static_cast<std::size_t>(c.p - m.first_));
                builder.add(k_bytes, member_bytes);
                continue;
            }
            // The key written: its member `value` gets the new dot, or joins last.
            member_bytes.clear();
            std::string rest;
            bool found = false;
            Cursor r{m.first_};
            for (std::size_t j = 0; j < m.count_; ++j) {
                Counter n = r.varint();
                const unsigned char* text_start = r.p;
                if (r.text() == value) {
                    n = dot;
                    found = true;
                }
                put_varint(rest, n);
                rest.append(reinterpret_cast<const char*>(text_start), static_cast<std::size_t>(r.p - text_start));
            }
            put_varint(member_bytes, m.count_ + (found ? 0 : 1));
            member_bytes += rest;
            if (!found) {
                put_varint(member_bytes, dot);
                put_text(member_bytes, value, intern_values);
            }
            builder.add(k_bytes, member_bytes);
            placed = true;
        }
    }
    if (!placed) add_new_key();
    // Built before the old block (which `key` or `value` may view) goes.
    unsigned char* fresh = builder.finish(actor, dot);
    std::free(block());
    bits_ = reinterpret_cast<std::uintptr_t>(fresh);
}

// --- reads ------------------------------------------------------------------

CompactMap::ResolvedKey CompactMap::resolve(std::string_view key) {
    ResolvedKey r{key, property_key_id(key), false};
    // Every key written is offered to the table: one that would fit and is
    // not there was never written to any map.
    if (!r.id) r.never_written = property_texts().has_room_for(key);
    return r;
}

std::optional<std::string_view> CompactMap::read(std::string_view key) const {
    if (const PropertyMap* f = full()) return f->read(key);
    if (!block()) return std::nullopt;
    return read(resolve(key));
}

std::optional<std::string_view> CompactMap::read(const ResolvedKey& resolved) const {
    if (const PropertyMap* f = full()) return f->read(resolved.text);
    const unsigned char* b = block();
    if (!b) return std::nullopt;
    const std::string_view key = resolved.text;
    Layout l = layout_of(b);
    std::optional<std::uint64_t> offset;
    if (auto id = resolved.id) {
        // An interned key is stored by its id in every block: compare ids.
        std::uint64_t want = std::uint64_t{*id} << 1;
        for (std::size_t i = 0; i < l.keys; ++i) {
            std::uint64_t tag = l.directory.varint();
            if (tag & 1) l.directory.p += tag >> 1;
            std::uint64_t at = l.directory.varint();
            if (tag == want) {
                offset = at;
                break;
            }
        }
    } else if (resolved.never_written) {
        return std::nullopt;
    } else {
        for (std::size_t i = 0; i < l.keys; ++i) {
            std::string_view k = l.directory.text();
            std::uint64_t at = l.directory.varint();
            if (k == key) {
                offset = at;
                break;
            }
            if (k > key) break;  // keys ascend
        }
    }
    if (!offset) return std::nullopt;
    return latest_member(l.area + *offset);
}

std::string_view CompactMap::latest_member(const unsigned char* at) {
    Cursor c{at};
    std::size_t members = static_cast<std::size_t>(c.varint());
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

void CompactMap::read_several(std::span<const ResolvedKey> keys, std::optional<std::string_view>* out) const {
    const unsigned char* b = block();
    bool by_id = b != nullptr;
    std::size_t wanted = 0;
    for (std::size_t k = 0; k < keys.size(); ++k) {
        out[k].reset();
        if (keys[k].id) ++wanted;
        else if (!keys[k].never_written) by_id = false;
    }
    if (!by_id) {
        // A full map, or a key only its text can find: one read per key.
        for (std::size_t k = 0; k < keys.size(); ++k) out[k] = read(keys[k]);
        return;
    }
    // Interned keys are stored by id in every block: one walk compares each
    // directory entry with every wanted id.
    Layout l = layout_of(b);
    for (std::size_t i = 0; i < l.keys && wanted > 0; ++i) {
        const std::uint64_t tag = l.directory.varint();
        if (tag & 1) l.directory.p += tag >> 1;
        const std::uint64_t at = l.directory.varint();
        if (tag & 1) continue;
        for (std::size_t k = 0; k < keys.size(); ++k) {
            if (keys[k].id && (std::uint64_t{*keys[k].id} << 1) == tag && !out[k]) {
                out[k] = latest_member(l.area + at);
                --wanted;
            }
        }
    }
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
    return b ? layout_of(b).keys : 0;
}

Actor CompactMap::actor() const { return header_of(block()).actor; }
Counter CompactMap::counter() const { return header_of(block()).counter; }

bool CompactMap::operator==(const CompactMap& other) const { return to_full() == other.to_full(); }

}  // namespace zelk_core
