#include "property_map/intern.hpp"

#include <bit>
#include <cstring>

#include <absl/hash/hash.h>
#include <absl/strings/string_view.h>

#include "keyed_hash.hpp"

namespace zelk_core {

namespace {

// Made on first use rather than at load time, so that a text interned by
// another file's static initialiser is hashed with the same seeds as later.
struct Seeds {
    std::uint64_t a, b;
};
const Seeds& seeds() {
    static const Seeds s{process_seed(0x2D358DCCAA6C78A5ull), process_seed(0x8BB84B93962EACC9ull)};
    return s;
}

// Keys and names are nearly all short: up to 16 bytes are read with a few
// overlapping loads (never past the end) and hashed with the length by one
// multiply.
std::uint64_t text_hash(std::string_view text) {
    const std::size_t n = text.size();
    const char* p = text.data();
    std::uint64_t a = 0, b = 0;
    if (n > 16) {
        return absl::HashOf(absl::string_view(p, n));
    } else if (n >= 8) {
        a = load64(p);
        b = load64(p + n - 8);
    } else if (n >= 4) {
        a = load32(p);
        b = load32(p + n - 4);
    } else if (n > 0) {
        a = static_cast<unsigned char>(p[0]);
        b = std::uint64_t{static_cast<unsigned char>(p[n / 2])} << 8 | static_cast<unsigned char>(p[n - 1]);
    }
    const Seeds& k = seeds();
    return fold_multiply(a ^ k.a, (b ^ k.b) + n);
}

}  // namespace

std::size_t InternTable::probe(std::string_view text, std::uint32_t& found) const {
    const std::size_t mask = kIndexSlots - 1;
    const int shift = 64 - std::countr_zero(kIndexSlots);
    for (std::size_t i = static_cast<std::size_t>((text_hash(text) * 0x9E3779B97F4A7C15ull) >> shift);;
         i = (i + 1) & mask) {
        const std::uint32_t v = index_[i].load(std::memory_order_acquire);
        if (v == 0 || views_[v - 1] == text) {
            found = v;
            return i;
        }
    }
}

InternTable::~InternTable() {
    for (std::uint32_t i = 0, n = size(); i < n; ++i) delete slots_[i].load(std::memory_order_relaxed);
}

std::optional<std::uint32_t> InternTable::intern(std::string_view text) {
    if (text.size() > kMaxTextBytes) return std::nullopt;
    std::uint32_t found;
    probe(text, found);
    if (found) return found - 1;
    std::lock_guard<std::mutex> lock(mu_);
    // Again under the lock: another thread may have just added it.
    const std::size_t slot = probe(text, found);
    if (found) return found - 1;
    if (count_.load(std::memory_order_relaxed) == kMaxTexts || bytes_.load(std::memory_order_relaxed) + text.size() > kMaxTotalBytes) return std::nullopt;
    // Interned texts live as long as the process: ids and views of them are
    // handed out freely. The text is made first: a failed allocation
    // changes nothing, and nothing after it allocates. The id is published
    // in the index last, once its view and text can be read.
    const std::string* s = new std::string(text);
    std::uint32_t id = count_.load(std::memory_order_relaxed);
    views_[id] = *s;
    slots_[id].store(s, std::memory_order_release);
    bytes_.store(bytes_.load(std::memory_order_relaxed) + text.size(), std::memory_order_release);
    count_.store(id + 1, std::memory_order_release);
    index_[slot].store(id + 1, std::memory_order_release);
    return id;
}

std::optional<std::uint32_t> InternTable::find(std::string_view text) const {
    if (text.size() > kMaxTextBytes) return std::nullopt;
    std::uint32_t found;
    probe(text, found);
    if (found) return found - 1;
    return std::nullopt;
}

// Created on first use and never destroyed, so that nodes destroyed during
// process exit can still resolve their ids.
InternTable& property_texts() {
    static InternTable* t = new InternTable;
    return *t;
}

std::optional<std::uint32_t> property_key_id(std::string_view key) {
    // Answers are cached with the key's bytes; an absence holds only while
    // the table has not grown since. The cache is set-associative: a few
    // keys read on every call (a record's type and the property it is looked
    // up by) must not evict each other because their texts happen to lie at
    // addresses that map to the same place.
    struct Cached {
        const char* data = nullptr;
        std::uint32_t size = 0;
        std::uint32_t id = 0;
        std::uint32_t count = 0;  // table size when an absence was seen
        bool found = false;
        char text[32];
    };
    constexpr std::size_t kSets = 8, kWays = 4;
    InternTable& t = property_texts();
    if (key.size() > sizeof(Cached::text)) return t.find(key);
    thread_local Cached cache[kSets][kWays];
    thread_local std::uint8_t next_way[kSets];
    const std::size_t set = (reinterpret_cast<std::uintptr_t>(key.data()) >> 3) % kSets;
    Cached* place = nullptr;
    for (Cached& c : cache[set]) {
        if (c.data != key.data() || c.size != key.size() || std::string_view(c.text, c.size) != key) continue;
        if (c.found) return c.id;
        if (c.count == t.size()) return std::nullopt;
        place = &c;  // a stale absence: looked up again and refreshed in place
        break;
    }
    auto id = t.find(key);
    Cached& c = place ? *place : cache[set][next_way[set]++ % kWays];
    c.data = key.data();
    c.size = static_cast<std::uint32_t>(key.size());
    if (!key.empty()) std::memcpy(c.text, key.data(), key.size());
    c.found = id.has_value();
    c.id = id.value_or(0);
    c.count = t.size();
    return id;
}

InternTable& workspace_texts() {
    static InternTable* t = new InternTable;
    return *t;
}

}  // namespace zelk_core
