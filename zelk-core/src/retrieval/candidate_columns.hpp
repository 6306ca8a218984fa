#pragma once
// What hybrid search filters and ranks by, for every node that can be one of
// its candidates, kept in dense arrays beside the graph: the scoping
// workspace and developer as small numbers, whether the node has a document
// and an embedding, where the embedding lives, its squared norm, and the text
// a hit lists. A search then reads a few bytes per node in slot order instead
// of walking each node's property map, which lies somewhere else in memory
// for every node.
//
// Memory keeps the columns in step with the graph on every change (update()
// after an insert or a write, erase() before a removal) and builds them anew
// after a load. The texts view the nodes' maps, which only those changes
// replace, so a row is valid exactly as long as the graph is held unchanged.
//
// Nodes that can never be a candidate (rules, goals and the other typed
// records without a text to rank) get no row: they cost one number per slot.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "graph/arena.hpp"
#include "retrieval/bm25.hpp"

namespace zelk_core {

class CandidateColumns {
public:
    // A name's number: kNoName for an absent workspace or developer,
    // kUnknownName for a name no row carries (a query's name that matches
    // nothing).
    using NameId = std::uint32_t;
    static constexpr NameId kNoName = 0;
    static constexpr NameId kUnknownName = 0xFFFFFFFFu;

    enum Flag : std::uint8_t {
        // Scoped by "workspace_id"/"developer_id" properties (a restored
        // record) rather than by the node's own workspace.
        kScopedByProperty = 1,
        kHasDocument = 2,
        kHasEmbedding = 4,
    };

    struct Row {
        NameId workspace = kNoName;  // the scoping workspace
        NameId developer = kNoName;  // the "developer_id" property
        std::uint32_t version = 0;   // the key's version, with the slot number
        std::uint8_t flags = 0;
        // Set once the squared norm below is known: norms are summed on first
        // need, by a search, and read and written through atomic_ref because
        // searches run side by side.
        mutable std::uint8_t norm_known = 0;
        mutable float squared_norm = 0.0f;  // the embedding with itself, in index order from +0.0f
        const float* embedding = nullptr;   // 768 values, or null
        const char* text = nullptr;         // the payload, else the insight ("" when neither)
        std::size_t text_size = 0;
        // json_string_size(text) << 2 | (text is ASCII) << 1 | 1, or 0 until
        // a search has read the text: learnt on first need, like the norm,
        // so that an insert does not read its text once more.
        mutable std::uint64_t text_facts = 0;

        std::string_view text_view() const { return {text ? text : "", text_size}; }
    };

    CandidateColumns() = default;
    CandidateColumns(CandidateColumns&&) noexcept = default;
    CandidateColumns& operator=(CandidateColumns&&) noexcept = default;

    // The columns of `graph` with `lexical` as its index, in slot order.
    static CandidateColumns built_from(const GraphArena& graph, const BM25Index& lexical);

    // Sets the row of the live node `key` names from what it holds now
    // (`has_document`: whether the index holds a document for it), or drops
    // its row when it can no longer be a candidate. Throws only a failed
    // allocation, and then the columns are as they were.
    void update(NodeKey key, const Node& node, bool has_document);
    // Drops the row of slot `key.idx`, if any. Cannot fail.
    void erase(NodeKey key) noexcept;

    // The row of slot `idx`, or null.
    const Row* row(std::uint32_t idx) const noexcept {
        if (idx >= row_of_slot_.size() || row_of_slot_[idx] == 0) return nullptr;
        return &rows_[row_of_slot_[idx]];
    }
    std::size_t slot_count() const noexcept { return row_of_slot_.size(); }
    // The bytes of every row's text together: room enough for copies of the
    // texts a search lists.
    std::size_t text_bytes() const noexcept { return text_bytes_; }
    // Row number by slot (0: none), for a scan in slot order.
    const std::uint32_t* row_numbers() const noexcept { return row_of_slot_.data(); }
    const Row* rows() const noexcept { return rows_.data(); }

    // The number `name` goes by, or kUnknownName when no row carries it.
    NameId find(std::string_view name) const;

    // The squared norm of `row`'s embedding, when a search has summed it.
    static bool norm_of(const Row& row, float& norm) noexcept {
        if (!std::atomic_ref<std::uint8_t>(row.norm_known).load(std::memory_order_acquire)) return false;
        norm = std::atomic_ref<float>(row.squared_norm).load(std::memory_order_relaxed);
        return true;
    }
    // Keeps a norm a search summed (every search sums the same bits, so two
    // that race store the same value).
    static void keep_norm(const Row& row, float norm) noexcept {
        std::atomic_ref<float>(row.squared_norm).store(norm, std::memory_order_relaxed);
        std::atomic_ref<std::uint8_t>(row.norm_known).store(1, std::memory_order_release);
    }

    // The JSON size of `row`'s text and whether it is ASCII, learnt once.
    static std::uint64_t text_facts(const Row& row) noexcept;
    static std::size_t json_size_of(std::uint64_t facts) noexcept { return static_cast<std::size_t>(facts >> 2); }
    static bool ascii_of(std::uint64_t facts) noexcept { return (facts >> 1) & 1; }

    // Whether every live slot has the same row contents in both (row
    // numbers, names' numbers and known norms aside): for tests of the
    // incremental upkeep against a rebuild.
    bool same_rows_as(const CandidateColumns& other) const;

    struct Facts;  // what a row is set from, read from the node

private:
    void set_row(NodeKey key, const Facts& facts);
    NameId intern(std::string_view name);
    NameId intern_by_hash(std::string_view name);
    std::string_view name_of(NameId id) const { return id == kNoName ? std::string_view() : names_[id - 1]; }

    std::vector<std::uint32_t> row_of_slot_;  // by slot; 0: no row
    std::vector<Row> rows_{Row{}};            // row 0 is never used, so that 0 can mean none
    std::uint32_t free_row_ = 0;              // rows given back, chained through `version`
    std::size_t text_bytes_ = 0;
    absl::flat_hash_map<std::string, NameId> ids_;
    std::vector<std::string> names_;  // by number - 1
    // The last two names numbered: inserts come in runs of one workspace and
    // one developer, which then cost a comparison instead of a hash.
    NameId recent_[2] = {kNoName, kNoName};
    unsigned recent_next_ = 0;
    // The property names a row is read from, looked up in the table of
    // interned property names when it held `wanted_at_` names: valid until it
    // grows.
    std::array<CompactMap::ResolvedKey, 4> wanted_{};
    std::uint32_t wanted_at_ = 0xFFFFFFFFu;
};

static_assert(std::atomic_ref<float>::is_always_lock_free && std::atomic_ref<std::uint8_t>::is_always_lock_free);

}  // namespace zelk_core
