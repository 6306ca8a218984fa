#pragma once
// Process-wide tables of interned texts: property keys, node types and
// workspace names repeat across millions of nodes, so each is stored once and
// nodes refer to it by a small id. A table only grows, up to a fixed number of
// texts and bytes; past that, callers keep their texts inline, so hostile
// input cannot make a table grow without bound.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace zelk_core {

class InternTable {
public:
    static constexpr std::uint32_t kMaxTexts = 8192;
    static constexpr std::size_t kMaxTextBytes = 128;
    static constexpr std::size_t kMaxTotalBytes = std::size_t{1} << 20;

    InternTable() = default;
    // The process-wide tables below are never destroyed; a table of its own
    // (a test's) gives its texts back.
    ~InternTable();

    // The id of `text`, interning it when there is room; nothing when the text
    // is too long or the table is full.
    std::optional<std::uint32_t> intern(std::string_view text);
    // The id of `text` when it was interned before.
    std::optional<std::uint32_t> find(std::string_view text) const;
    // The text of an id this table gave out. Safe without the lock: a slot is
    // written once, before its id is published.
    const std::string& text(std::uint32_t id) const { return *slots_[id].load(std::memory_order_acquire); }
    std::string_view view(std::uint32_t id) const { return views_[id]; }
    // True when intern(text) would add `text` now. Room only shrinks, so a
    // text that could be added now and is not in the table was never offered.
    bool has_room_for(std::string_view text) const {
        return text.size() <= kMaxTextBytes && size() < kMaxTexts &&
               bytes_.load(std::memory_order_acquire) + text.size() <= kMaxTotalBytes;
    }
    // How many texts the table holds.
    std::uint32_t size() const { return count_.load(std::memory_order_acquire); }

private:
    // The texts' ids by hash: open addressing with linear probing, each slot
    // 0 (free) or id + 1, and never more than half full. A slot is set once,
    // after the text's view is written, and never changes again; so a
    // look-up that finds its text needs no lock (nearly every call: the same
    // few keys and names are offered again and again), and only adding a
    // text takes the mutex.
    static constexpr std::size_t kIndexSlots = 2 * kMaxTexts;
    static_assert((kIndexSlots & (kIndexSlots - 1)) == 0);
    // The slot where `text` is, or the free slot where it would go (the
    // table is never full, so there always is one).
    std::size_t probe(std::string_view text, std::uint32_t& found) const;

    mutable std::mutex mu_;  // serialises additions
    std::unique_ptr<std::atomic<std::uint32_t>[]> index_{new std::atomic<std::uint32_t>[kIndexSlots]()};
    std::atomic<std::size_t> bytes_{0};
    std::atomic<std::uint32_t> count_{0};
    std::unique_ptr<std::atomic<const std::string*>[]> slots_{new std::atomic<const std::string*>[kMaxTexts]()};
    // The same texts as views, for look-ups: an id only reaches a reader
    // through data published after the view was written (index_ above, the
    // lock that guards the node holding the id, or the same thread).
    std::unique_ptr<std::string_view[]> views_{new std::string_view[kMaxTexts]()};
};

// Property keys and the values of "node_type".
InternTable& property_texts();
// The id of a property key when it is interned. Keys are nearly always
// literals, so the answer is cached per thread by the key's address (and
// checked against the text).
std::optional<std::uint32_t> property_key_id(std::string_view key);
// Workspace names.
InternTable& workspace_texts();

}  // namespace zelk_core
