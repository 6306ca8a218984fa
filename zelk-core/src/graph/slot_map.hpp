#pragma once
// Generational slot table: slot 0 is reserved, freed slots are reused last
// freed first, and a stale key never reaches a slot's new occupant because the
// occupant's version is higher. A slot whose version would wrap around is
// retired instead of freed (version 0, never reused), so a key names one
// occupant only, ever.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "errors.hpp"
#include "graph/node.hpp"
#include "huge_pages.hpp"

namespace zelk_core {

inline constexpr std::uint64_t kMaxSlots = 4294967295ull;  // indices 0 .. 2^32 - 2

template <class T, class Key>
class SlotMap {
public:
    struct Slot {
        std::uint32_t version = 0;
        std::uint32_t next_free = 0;  // meaningful while free
        std::optional<T> value;
    };

    SlotMap() { slots_.emplace_back(); }

    // Strong guarantee: a failure (a full table, a failed allocation) leaves
    // the table as it was.
    Key insert(T value) {
        std::uint32_t idx;
        if (free_head_ < slots_.size()) {
            idx = free_head_;
            Slot& s = slots_[idx];
            free_head_ = s.next_free;
            s.version |= 1u;
            s.value.emplace(std::move(value));
        } else {
            if (slots_.size() >= kMaxSlots) throw FatalError("SlotMap is full");
            if (slots_.size() == slots_.capacity()) grow();
            idx = static_cast<std::uint32_t>(slots_.size());
            Slot& s = slots_.emplace_back();
            s.version = 1;
            s.value.emplace(std::move(value));
            free_head_ = static_cast<std::uint32_t>(slots_.size());
        }
        ++live_;
        Key k;
        k.idx = idx;
        k.version = slots_[idx].version;
        return k;
    }

    const T* get(Key k) const {
        if (k.idx >= slots_.size() || slots_[k.idx].version != k.version || !slots_[k.idx].value) return nullptr;
        return &*slots_[k.idx].value;
    }
    T* get_mut(Key k) { return const_cast<T*>(std::as_const(*this).get(k)); }

    std::optional<T> remove(Key k) {
        if (!get(k)) return std::nullopt;
        Slot& s = slots_[k.idx];
        std::optional<T> out(std::move(s.value));
        s.value.reset();
        --live_;
        if (s.version == kLastVersion) {
            s.version = kRetiredVersion;  // the next version would be one already issued
            return out;
        }
        s.next_free = free_head_;
        free_head_ = k.idx;
        s.version += 1;
        return out;
    }

    // Takes back the insert that returned `k`, which must be the table's
    // latest change: the slot, its version and the free chain are as they
    // were before it, so the key it issued is issued again by the next insert.
    void undo_insert(Key k) noexcept {
        Slot& s = slots_[k.idx];
        s.value.reset();
        --live_;
        if (k.idx + 1 == slots_.size() && s.version == 1 && free_head_ == slots_.size()) {
            slots_.pop_back();
            free_head_ = static_cast<std::uint32_t>(slots_.size());
        } else {
            s.version &= ~1u;
            free_head_ = k.idx;  // its next_free still holds the old head
        }
    }

    std::uint32_t live_count() const { return live_; }
    const std::vector<Slot>& slots() const { return slots_; }

    // Visits live slots in ascending index order.
    template <class F>
    void for_each(F&& f) const {
        for (std::uint32_t i = 1; i < slots_.size(); ++i)
            if (slots_[i].value) {
                Key k;
                k.idx = i;
                k.version = slots_[i].version;
                f(k, *slots_[i].value);
            }
    }

    // Builds a table from decoded slots: slot 0's version is reset, and the
    // free chain is rebuilt so that the highest free index is reused first.
    // A free slot with version 0 stays retired.
    static SlotMap from_slots(std::vector<Slot> slots) {
        SlotMap m;
        m.slots_ = std::move(slots);
        if (m.slots_.empty()) m.slots_.emplace_back();
        m.slots_[0].version = 0;
        m.slots_[0].value.reset();
        m.rechain_free_slots();
        return m;
    }

    // Orders the free chain as a table decoded from this one's slots has it
    // (highest free index first), so that this table and its saved copy issue
    // the same keys from now on.
    void rechain_free_slots() noexcept {
        std::uint32_t head = static_cast<std::uint32_t>(slots_.size());
        std::uint32_t live = 0;
        for (std::uint32_t i = 1; i < slots_.size(); ++i) {
            if (slots_[i].value) {
                ++live;
            } else if (slots_[i].version != kRetiredVersion) {
                slots_[i].next_free = head;
                head = i;
            }
        }
        free_head_ = head;
        live_ = live;
    }

    static constexpr std::uint32_t kLastVersion = 0xFFFFFFFFu;
    static constexpr std::uint32_t kRetiredVersion = 0;

private:
    // Doubles the capacity, as emplace_back would, but into a block that is
    // first marked for 2 MB pages: a table of millions of slots is copied
    // into fresh memory at every doubling. Strong guarantee: the moves
    // cannot throw.
    void grow() {
        static_assert(std::is_nothrow_move_constructible_v<Slot>);
        std::vector<Slot> bigger;
        bigger.reserve(std::max<std::size_t>(2 * slots_.capacity(), 16));
        ask_for_huge_pages(bigger.data(), bigger.capacity() * sizeof(Slot));
        for (Slot& s : slots_) bigger.push_back(std::move(s));
        slots_.swap(bigger);
    }

    std::vector<Slot> slots_;
    std::uint32_t free_head_ = 1;
    std::uint32_t live_ = 0;
};

}  // namespace zelk_core
