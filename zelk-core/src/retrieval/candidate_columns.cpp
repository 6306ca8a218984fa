#include "retrieval/candidate_columns.hpp"

#include <array>
#include <cstring>
#include <optional>

#include <absl/strings/string_view.h>

#include "json/json_writer.hpp"
#include "property_map/intern.hpp"
#include "record_kinds.hpp"

namespace zelk_core {

namespace {

bool is_ascii(std::string_view s) {
    unsigned char any = 0;
    for (unsigned char c : s) any |= c;
    return any < 0x80;
}

}  // namespace

// The facts of one node, with its names still as text.
struct CandidateColumns::Facts {
    bool candidate = false;
    std::string_view workspace;  // meaningful when candidate
    std::optional<std::string_view> developer;
    std::uint8_t flags = 0;
    std::string_view text;
    const float* embedding = nullptr;
};

namespace {

using Facts = CandidateColumns::Facts;

std::uint64_t facts_of_text(std::string_view text) {
    return std::uint64_t{json_string_size(text)} << 2 | std::uint64_t{is_ascii(text)} << 1 | 1;
}

// The property names a row is read from, looked up in the interned-text
// table: valid until a map is next written (the table may grow then).
using WantedKeys = std::array<CompactMap::ResolvedKey, 4>;
WantedKeys wanted_keys() {
    return {CompactMap::resolve(kWorkspaceProperty), CompactMap::resolve(kDeveloperProperty),
            CompactMap::resolve(kLogPayloadProperty), CompactMap::resolve(kInsightTextProperty)};
}

Facts facts_of(const Node& node, bool has_document, const WantedKeys& wanted) {
    // Every key in one walk of the map.
    std::array<std::optional<std::string_view>, 4> got;
    node.properties.read_several(wanted, got.data());
    const auto& [ws, dev, payload, insight] = got;

    Facts f;
    if (has_document) f.flags |= CandidateColumns::kHasDocument;
    if (node.embedding) {
        f.flags |= CandidateColumns::kHasEmbedding;
        f.embedding = node.embedding->values.data();
    }
    if (ws) {
        // A "workspace_id" property (carried by restored memories) scopes the
        // node, whatever else it holds.
        f.candidate = true;
        f.workspace = *ws;
        f.flags |= CandidateColumns::kScopedByProperty;
    } else {
        // The module's own records keep their workspace in the node; only
        // one with a text or a vector to rank is a candidate (rules, goals,
        // ... would only add empty hits).
        f.candidate = node.workspace_id && (node.embedding || has_document);
        if (f.candidate) f.workspace = *node.workspace_id;
    }
    f.developer = dev;
    auto text = payload;
    if (!text || text->empty()) text = insight;
    f.text = text.value_or(std::string_view());  // an absent text is listed as ""
    return f;
}

}  // namespace

CandidateColumns CandidateColumns::built_from(const GraphArena& graph, const BM25Index& lexical) {
    CandidateColumns columns;
    columns.row_of_slot_.reserve(graph.nodes.slots().size());
    const WantedKeys wanted = wanted_keys();  // nothing is written during the build
    graph.for_each_node(
        [&](NodeKey key, const Node& node) { columns.set_row(key, facts_of(node, lexical.has_document(key), wanted)); });
    return columns;
}

CandidateColumns::NameId CandidateColumns::find(std::string_view name) const {
    const auto it = ids_.find(absl::string_view(name.data(), name.size()));
    return it == ids_.end() ? kUnknownName : it->second;
}

std::uint64_t CandidateColumns::text_facts(const Row& row) noexcept {
    std::atomic_ref<std::uint64_t> facts(row.text_facts);
    std::uint64_t known = facts.load(std::memory_order_relaxed);
    if (known == 0) {
        // Every search computes the same value, so two that race store the
        // same bits.
        known = facts_of_text(row.text_view());
        facts.store(known, std::memory_order_relaxed);
    }
    return known;
}

CandidateColumns::NameId CandidateColumns::intern(std::string_view name) {
    for (NameId id : recent_)
        if (id != kNoName && names_[id - 1] == name) return id;
    const NameId id = intern_by_hash(name);
    recent_[recent_next_] = id;
    recent_next_ ^= 1;
    return id;
}

CandidateColumns::NameId CandidateColumns::intern_by_hash(std::string_view name) {
    if (const auto it = ids_.find(absl::string_view(name.data(), name.size())); it != ids_.end()) return it->second;
    names_.emplace_back(name);
    try {
        const auto id = static_cast<NameId>(names_.size());
        ids_.emplace(names_.back(), id);
        return id;
    } catch (...) {
        names_.pop_back();
        throw;
    }
}

void CandidateColumns::update(NodeKey key, const Node& node, bool has_document) {
    // The names are looked up again only when the table has grown, which it
    // seldom does: an insert then pays one load for them.
    const std::uint32_t names = property_texts().size();
    if (names != wanted_at_) {
        wanted_ = wanted_keys();
        wanted_at_ = names;
    }
    set_row(key, facts_of(node, has_document, wanted_));
}

void CandidateColumns::set_row(NodeKey key, const Facts& f) {
    if (!f.candidate) {
        erase(key);
        return;
    }
    // Everything that can fail comes first: the names' numbers (a name
    // numbered and then not used is harmless), the slot's entry and a row.
    Row row;
    row.workspace = intern(f.workspace);
    row.developer = f.developer ? intern(*f.developer) : kNoName;
    row.version = key.version;
    row.flags = f.flags;
    row.embedding = f.embedding;
    row.text = f.text.data();
    row.text_size = f.text.size();
    if (key.idx >= row_of_slot_.size()) row_of_slot_.resize(std::size_t{key.idx} + 1, 0);
    std::uint32_t& at = row_of_slot_[key.idx];
    if (at == 0) {
        if (free_row_ != 0) {
            at = free_row_;
            free_row_ = rows_[at].version;
        } else {
            rows_.emplace_back();
            at = static_cast<std::uint32_t>(rows_.size() - 1);
        }
    }
    // A row keeps its norm while its embedding stays: a write to the node's
    // properties does not change it. (Its text's facts are learnt again: a
    // write replaces the map the text lies in, and a new map may take the
    // old one's place in memory.)
    Row& dest = rows_[at];
    if (dest.version == row.version && row.embedding && dest.embedding == row.embedding) {
        row.norm_known = dest.norm_known;
        row.squared_norm = dest.squared_norm;
    }
    text_bytes_ = text_bytes_ - dest.text_size + row.text_size;
    dest = row;
}

void CandidateColumns::erase(NodeKey key) noexcept {
    if (key.idx >= row_of_slot_.size() || row_of_slot_[key.idx] == 0) return;
    const std::uint32_t r = row_of_slot_[key.idx];
    row_of_slot_[key.idx] = 0;
    text_bytes_ -= rows_[r].text_size;
    rows_[r] = Row{};
    rows_[r].version = free_row_;
    free_row_ = r;
}

bool CandidateColumns::same_rows_as(const CandidateColumns& other) const {
    const std::size_t n = std::max(slot_count(), other.slot_count());
    for (std::size_t i = 0; i < n; ++i) {
        const Row* a = row(static_cast<std::uint32_t>(i));
        const Row* b = other.row(static_cast<std::uint32_t>(i));
        if (!a || !b) {
            if (a != b) return false;
            continue;
        }
        if (name_of(a->workspace) != other.name_of(b->workspace) ||
            name_of(a->developer) != other.name_of(b->developer) || a->version != b->version ||
            a->flags != b->flags || a->embedding != b->embedding || a->text_view() != b->text_view() ||
            a->text != b->text || (a->text_facts && a->text_facts != facts_of_text(a->text_view())) ||
            (b->text_facts && b->text_facts != facts_of_text(b->text_view())))
            return false;
    }
    return true;
}

}  // namespace zelk_core
