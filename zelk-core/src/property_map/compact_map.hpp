#pragma once
// The property map as a node holds it. Nearly every map is written by one
// actor through plain adds, and then a key's entry clock, set clock and
// member clock are one and the same dot: such a map is stored once, in one
// heap block of bytes (interned key ids, one counter per member, the value
// bytes). Any other map (several actors, deferred removes, clocks that differ)
// is held as the full PropertyMap. Either way every read, write and
// conversion gives exactly what the full map would.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "property_map/map.hpp"

namespace zelk_core {

class CompactMap {
public:
    CompactMap() = default;
    CompactMap(const CompactMap& other);
    CompactMap(CompactMap&& other) noexcept : bits_(other.bits_) { other.bits_ = 0; }
    CompactMap& operator=(const CompactMap& other);
    CompactMap& operator=(CompactMap&& other) noexcept {
        if (this != &other) {
            if (bits_) release();
            bits_ = other.bits_;
            other.bits_ = 0;
        }
        return *this;
    }
    // Most maps destroyed are the empty husks of moved-from nodes: those
    // cost no call.
    ~CompactMap() {
        if (bits_) release();
    }

    // The same map, in the smaller form that can hold it.
    static CompactMap from_full(PropertyMap map);
    PropertyMap to_full() const;

    // A map read in the shape of the compact form, built without the full map
    // in between: the map clock is {actor: counter}; keys are distinct, in
    // ascending byte order, each with at least one member; a key's members are
    // distinct, each added by one dot of `actor`, and the key's entry clock
    // and set clock are both {actor: the highest of those counters}; no
    // deferred removes anywhere. Gives what from_full gives for that map.
    struct SimpleMember {
        std::string_view value;
        Counter counter;
    };
    struct SimpleKey {
        std::string_view key;
        std::span<const SimpleMember> members;
    };
    static CompactMap from_simple(Actor actor, Counter counter, std::span<const SimpleKey> keys);
    // The map that writing each (key, value) of `writes` in turn by `actor`
    // into an empty map makes, built in one go: the same bytes, and texts
    // offered to the intern table in the same order.
    struct Write {
        std::string_view key;
        std::string_view value;
    };
    static CompactMap from_writes(Actor actor, std::span<const Write> writes);

    // As PropertyMap::write, read and read_all.
    void write(std::string_view key, std::string_view value, Actor actor);
    std::optional<std::string_view> read(std::string_view key) const;
    std::vector<std::string_view> read_all(std::string_view key) const;

    // A key looked up in the interned-text table once, for reading it from
    // many maps. Valid while no map is written (the table may grow then).
    struct ResolvedKey {
        std::string_view text;
        std::optional<std::uint32_t> id;
        bool never_written;  // no map can hold the key
    };
    static ResolvedKey resolve(std::string_view key);
    std::optional<std::string_view> read(const ResolvedKey& key) const;
    // out[i] = read(keys[i]) for every i, in one walk of the directory: a
    // pass over many nodes that needs several keys of each reads each map
    // once.
    void read_several(std::span<const ResolvedKey> keys, std::optional<std::string_view>* out) const;

    // Asks for the map's storage ahead of a read, for passes over many nodes
    // whose maps are scattered in memory.
    void prefetch() const {
        const std::uintptr_t at = bits_ & ~kFullTag;
        __builtin_prefetch(reinterpret_cast<const void*>(at));
        __builtin_prefetch(reinterpret_cast<const void*>(at + 64));
    }

    // The keys, in ascending byte order.
    std::vector<std::string_view> keys() const;
    std::size_t key_count() const;

    // The full map when the map is held in full form, else null.
    const PropertyMap* full() const { return (bits_ & kFullTag) ? reinterpret_cast<const PropertyMap*>(bits_ & ~kFullTag) : nullptr; }

    // --- the compact form, for encoders (only when full() is null) ---------
    // The map clock is {actor(): counter()}, or empty when clock_size() is 0
    // (then there are no keys either).
    std::size_t clock_size() const { return bits_ ? 1 : 0; }
    Actor actor() const;
    Counter counter() const;

    // The members of one key: each was added by one dot of the map's actor;
    // the key's entry clock and set clock are {actor: max_counter()}.
    class Members {
    public:
        std::size_t size() const { return count_; }
        Counter max_counter() const { return max_; }
        // f(value, counter) for each member in set order.
        template <class F>
        void for_each(F&& f) const;

    private:
        friend class CompactMap;
        const unsigned char* first_ = nullptr;
        std::size_t count_ = 0;
        Counter max_ = 0;
    };
    // f(key, members) for each key in ascending byte order.
    template <class F>
    void for_each_key(F&& f) const;

    // Same contents (the forms may differ).
    bool operator==(const CompactMap& other) const;

private:
    static constexpr std::uintptr_t kFullTag = 1;

    unsigned char* block() const { return (bits_ & kFullTag) ? nullptr : reinterpret_cast<unsigned char*>(bits_); }
    PropertyMap* full_mut() const { return (bits_ & kFullTag) ? reinterpret_cast<PropertyMap*>(bits_ & ~kFullTag) : nullptr; }
    void release() noexcept;
    void set_full(PropertyMap map);
    void fallback_write(std::string_view key, std::string_view value, Actor actor);

    // Null: the empty map. Tagged: a heap PropertyMap. Otherwise a block:
    //   varint body size, then the body: varint actor, varint map counter,
    //   varint key count, varint directory size; the directory: per key in
    //   ascending byte order, text key and varint offset of its members in
    //   the member area; the member area: per key, varint member count, then
    //   per member: varint counter, text value.
    // A text is a varint tag: even, the interned text tag/2; odd, tag/2 bytes
    // that follow. A look-up reads the directory only, then jumps.
    std::uintptr_t bits_ = 0;

public:
    // Block decoding, shared with the inline templates below.
    struct Cursor {
        const unsigned char* p;
        std::uint64_t varint() {
            std::uint64_t v = 0;
            unsigned shift = 0;
            while (*p & 0x80) {
                v |= static_cast<std::uint64_t>(*p++ & 0x7F) << shift;
                shift += 7;
            }
            v |= static_cast<std::uint64_t>(*p++) << shift;
            return v;
        }
        std::string_view text();
        void skip_text() {
            std::uint64_t tag = varint();
            if (tag & 1) p += tag >> 1;
        }
    };
    // A block's directory and member area.
    struct Layout {
        std::size_t keys;
        Cursor directory;
        const unsigned char* area;
    };
    static Layout layout_of(const unsigned char* block);
    // The members of a key at `offset` in the member area.
    static Members members_at(const unsigned char* area, std::uint64_t offset);
    // The value a read gives from the members at `at`: the highest counter,
    // then the larger bytes.
    static std::string_view latest_member(const unsigned char* at);
};

template <class F>
void CompactMap::Members::for_each(F&& f) const {
    Cursor c{first_};
    for (std::size_t i = 0; i < count_; ++i) {
        Counter n = c.varint();
        f(c.text(), n);
    }
}

template <class F>
void CompactMap::for_each_key(F&& f) const {
    const unsigned char* b = block();
    if (!b) return;
    Layout l = layout_of(b);
    for (std::size_t i = 0; i < l.keys; ++i) {
        std::string_view key = l.directory.text();
        f(key, members_at(l.area, l.directory.varint()));
    }
}

}  // namespace zelk_core
