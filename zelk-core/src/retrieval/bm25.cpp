// Okapi BM25 over short documents. Scores are computed in 64-bit floats in a
// fixed order of operations, so equal inputs give bit-equal scores.

#include "retrieval/bm25.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <utility>

#include <absl/hash/hash.h>

#include "hash_map_room.hpp"
#include "huge_pages.hpp"
#include "keyed_hash.hpp"

namespace zelk_core {
namespace {

absl::string_view key(std::string_view s) { return absl::string_view(s.data(), s.size()); }

const std::uint64_t kSeedA = process_seed(0xA0761D6478BD642Full);
const std::uint64_t kSeedB = process_seed(0xE7037ED1A0B428DBull);

// The bytes of a term of at most 16 bytes as two zero-padded words (byte i
// of the term is byte i % 8 of word i / 8), without reading past its end.
inline void load_short(const char* p, std::size_t n, std::uint64_t& a, std::uint64_t& b) {
    if constexpr (std::endian::native != std::endian::little) {
        char buf[16] = {};
        std::memcpy(buf, p, n);
        a = load64(buf);
        b = load64(buf + 8);
    } else if (n >= 8) {
        a = load64(p);
        b = n > 8 ? load64(p + n - 8) >> (8 * (16 - n)) : 0;
    } else if (n >= 4) {
        a = load32(p) | load32(p + n - 4) << (8 * (n - 4));
        b = 0;
    } else if (n > 0) {
        const auto byte = [&](std::size_t i) { return std::uint64_t{static_cast<unsigned char>(p[i])} << (8 * i); };
        a = byte(0) | byte(n / 2) | byte(n - 1);
        b = 0;
    } else {
        a = b = 0;
    }
}

inline std::uint64_t short_hash(std::uint64_t a, std::uint64_t b) { return fold_multiply(a ^ kSeedA, b ^ kSeedB); }

// Room for `n` entries, growing geometrically as push_back would.
template <class T>
void reserve_for(std::vector<T>& v, std::size_t n) {
    if (v.capacity() < n) v.reserve(std::max(n, 2 * v.capacity()));
}

// Postings per pool chunk: the first holds 512 KiB; each next one twice the
// one before, up to 16 MiB, so that a large pool is mostly in chunks whose
// middle 2 MB pages can back.
constexpr std::size_t kChunkEntries = std::size_t{1} << 16;
constexpr std::size_t kMaxChunkEntries = std::size_t{1} << 21;

}  // namespace

// --- terms ----------------------------------------------------------------------

inline BM25Index::TermKey BM25Index::term_key(std::string_view term) const {
    TermKey k;
    k.text = term;
    if (term.size() <= 16) {
        load_short(term.data(), term.size(), k.a, k.b);
        k.hash = short_hash(k.a, k.b);
        k.len = static_cast<std::uint32_t>(term.size());
    } else {
        k.hash = absl::Hash<absl::string_view>{}(key(term));
        k.a = k.hash;
        k.b = 0;
        k.len = kLongTerm;
    }
    return k;
}

inline std::uint64_t BM25Index::slot_hash(const TermSlot& s) const {
    return s.len == kLongTerm ? s.a : short_hash(s.a, s.b);
}

inline bool BM25Index::matches(const TermSlot& s, const TermKey& k) const {
    if (s.a != k.a || s.b != k.b || s.len != k.len) return false;
    return k.len != kLongTerm || long_texts_.find(s.id)->second == k.text;
}

inline std::size_t BM25Index::home(std::uint64_t hash) const {
    return static_cast<std::size_t>((hash * 0x9E3779B97F4A7C15ull) >> term_shift_);
}

std::uint32_t BM25Index::term_id(std::string_view term) const {
    if (term_count_ == 0) return kNoTerm;
    const TermKey k = term_key(term);
    const std::size_t mask = term_slots_.size() - 1;
    for (std::size_t i = home(k.hash);; i = (i + 1) & mask) {
        const TermSlot& s = term_slots_[i];
        if (s.id == kNoTerm) return kNoTerm;
        if (matches(s, k)) return s.id;
    }
}

inline std::uint32_t BM25Index::intern(const TermKey& k) {
    std::size_t i = 0;
    bool room = false;
    if (!term_slots_.empty()) {
        const std::size_t mask = term_slots_.size() - 1;
        for (i = home(k.hash);; i = (i + 1) & mask) {
            const TermSlot& s = term_slots_[i];
            if (s.id == kNoTerm) break;
            if (matches(s, k)) return s.id;
        }
        room = (term_count_ + 1) * 2 <= term_slots_.size();
    }
    return add_term(k, i, room);
}

// Numbers a new term; `i` is the free slot its look-up ended at, usable
// when `room` says the table need not grow first. All or nothing: every
// allocation comes before the first change that a failure would strand.
std::uint32_t BM25Index::add_term(const TermKey& k, std::size_t i, bool room) {
    if (!room) {
        grow_terms();  // a bigger table for the same terms: nothing to undo
        const std::size_t mask = term_slots_.size() - 1;
        for (i = home(k.hash); term_slots_[i].id != kNoTerm; i = (i + 1) & mask) {
        }
    }
    const bool reuse = !free_ids_.empty();
    const std::uint32_t id = reuse ? free_ids_.back() : static_cast<std::uint32_t>(doc_freqs_.size());
    if (!reuse) {
        // Room for the new number in every table indexed by it, and in
        // free_ids_ for the day it is released (release_term cannot fail).
        const std::size_t n = doc_freqs_.size() + 1;
        reserve_for(free_ids_, n);
        reserve_for(doc_freqs_, n);
        reserve_for(term_slot_, n);
        reserve_for(seen_, n);
    }
    if (k.len == kLongTerm) {
        make_room_for_one(long_texts_);
        long_texts_.insert_or_assign(id, std::string(k.text));
    }
    if (reuse) {
        free_ids_.pop_back();
    } else {
        doc_freqs_.push_back(0);
        term_slot_.push_back(0);
        seen_.push_back(kNoTerm);
    }
    term_slots_[i] = TermSlot{k.a, k.b, id, k.len};
    term_slot_[id] = static_cast<std::uint32_t>(i);
    ++term_count_;
    return id;
}

void BM25Index::grow_terms() {
    const std::size_t size = term_slots_.empty() ? 16 : term_slots_.size() * 2;
    std::vector<TermSlot> old(size, TermSlot{});  // allocated before anything changes
    old.swap(term_slots_);
    term_shift_ = 64 - std::countr_zero(size);
    const std::size_t mask = size - 1;
    for (const TermSlot& s : old) {
        if (s.id == kNoTerm) continue;
        std::size_t i = home(slot_hash(s));
        while (term_slots_[i].id != kNoTerm) i = (i + 1) & mask;
        term_slots_[i] = s;
        term_slot_[s.id] = static_cast<std::uint32_t>(i);
    }
}

// Unfiles a term no document holds any more. Later slots of its probe run
// move back into the gap, so that no look-up stops short of them.
void BM25Index::release_term(std::uint32_t id) noexcept {
    const std::size_t mask = term_slots_.size() - 1;
    std::size_t hole = term_slot_[id];
    if (term_slots_[hole].len == kLongTerm) long_texts_.erase(id);
    for (std::size_t j = (hole + 1) & mask;; j = (j + 1) & mask) {
        const TermSlot& s = term_slots_[j];
        if (s.id == kNoTerm) break;
        // s may fill the hole unless its home lies after the hole (up to j)
        if (((j - home(slot_hash(s))) & mask) >= ((j - hole) & mask)) {
            term_slots_[hole] = s;
            term_slot_[s.id] = static_cast<std::uint32_t>(hole);
            hole = j;
        }
    }
    term_slots_[hole] = TermSlot{};
    --term_count_;
    free_ids_.push_back(id);
}

// ln((N - df + 0.5) / (df + 0.5) + 1), never below 0.
double BM25Index::idf(std::uint32_t term) const {
    const double n = static_cast<double>(doc_count_);
    const double df = static_cast<double>(doc_freqs_[term]);
    const double v = std::log((n - df + 0.5) / (df + 0.5) + 1.0);
    return v < 0.0 ? 0.0 : v;
}

std::uint64_t BM25Index::doc_freq(std::string_view term) const {
    const std::uint32_t id = term_id(term);
    return id == kNoTerm ? 0 : doc_freqs_[id];
}

// --- documents ------------------------------------------------------------------

const BM25Index::SlotDocument* BM25Index::slot_document(std::uint32_t idx) const {
    const std::size_t page = idx >> kPageBits;
    if (page >= slot_pages_.size() || slot_pages_[page].empty()) return nullptr;
    return &slot_pages_[page][idx & ((1u << kPageBits) - 1)];
}

const BM25Index::Document* BM25Index::find_keyed(NodeKey key) const {
    if (const SlotDocument* s = slot_document(key.idx))
        if (s->doc.count != 0 && s->version == key.version) return &s->doc;
    if (other_key_docs_.empty()) return nullptr;
    auto it = other_key_docs_.find(packed(key));
    return it == other_key_docs_.end() ? nullptr : &it->second;
}

BM25Index::Document& BM25Index::place_keyed(NodeKey key) {
    if (const Document* filed = find_keyed(key)) return const_cast<Document&>(*filed);
    SlotDocument* s = slot_document(key.idx);
    if (!s && key.idx < kPagedSlots) {
        const std::size_t page = key.idx >> kPageBits;
        if (page >= slot_pages_.size()) slot_pages_.resize(page + 1);
        slot_pages_[page].resize(std::size_t{1} << kPageBits);
        s = slot_document(key.idx);
    }
    if (s && s->doc.count == 0) {
        s->version = key.version;
        return s->doc;
    }
    make_room_for_one(other_key_docs_);
    return other_key_docs_[packed(key)];
}

void BM25Index::erase_keyed(NodeKey key) noexcept {
    SlotDocument* s = slot_document(key.idx);
    if (s && s->doc.count != 0 && s->version == key.version) {
        *s = SlotDocument{};
        return;
    }
    other_key_docs_.erase(packed(key));
}

// Counts the distinct terms of `text` into tally_ (in order of first
// occurrence; tally_size_ of them) and returns the number of tokens.
__attribute__((flatten)) std::uint64_t BM25Index::tally(std::string_view text) {
    // Zero-padding masks for load_short's words, by term length.
    static constexpr auto kMasks = [] {
        std::array<std::array<std::uint64_t, 2>, 17> m{};
        for (std::size_t n = 0; n <= 16; ++n) {
            m[n][0] = n >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * n)) - 1;
            m[n][1] = n >= 16 ? ~std::uint64_t{0} : n <= 8 ? 0 : (std::uint64_t{1} << (8 * (n - 8))) - 1;
        }
        return m;
    }();
    if (term_slots_.empty()) grow_terms();
    if (tally_.empty()) tally_.resize(64);
    // The tables as locals (the stores below cannot be taken to change
    // them); numbering a new term may move them, and they are read again.
    const TermSlot* slots;
    std::size_t mask;
    int shift;
    std::uint32_t* seen;
    auto reload = [&] {
        slots = term_slots_.data();
        mask = term_slots_.size() - 1;
        shift = term_shift_;
        seen = seen_.data();
    };
    reload();
    Tally* counts = tally_.data();
    std::uint32_t distinct = 0;
    std::uint64_t length = 0;
    const auto text_begin = reinterpret_cast<std::uintptr_t>(text.data());
    const std::uintptr_t text_end = text_begin + text.size();
    // Tokens are numbered a batch at a time, then counted. Numbering only
    // reads the term table (bar a new term), so the look-ups of a batch run
    // side by side; counting reads and writes seen_ and tally_, and a term
    // repeated within a text would make each look-up wait for the count
    // before it, were the two interleaved.
    constexpr std::uint32_t kBatch = 32;
    std::uint32_t ids[kBatch];
    std::uint32_t pending = 0;
    auto count_batch = [&]() __attribute__((always_inline)) {
        for (std::uint32_t j = 0; j < pending; ++j) {
            const std::uint32_t id = ids[j];
            // No branch on whether the term was seen before in this text:
            // that is as good as random.
            const std::uint32_t where = seen[id];
            const std::uint32_t fresh = 0u - static_cast<std::uint32_t>(where == kNoTerm);  // all ones or zero
            const std::uint32_t place = (distinct & fresh) | (where & ~fresh);
            Tally& t = counts[place];
            t.tf = (t.tf & ~static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(fresh)))) + 1;
            t.term = id;
            seen[id] = place;
            distinct -= fresh;  // + 1 when fresh
        }
        pending = 0;
    };
    try {
    detail::for_each_token(text, token_scratch_, [&](std::string_view token) __attribute__((always_inline)) {
        ++length;
        // Room for every distinct term the batch may add, made before any
        // of it is numbered, so that no failure comes between numbering a
        // term and counting it in tally_ (see forget_tally).
        if (pending == 0 && distinct + kBatch > tally_.size()) {
            tally_.resize(std::max<std::size_t>(2 * tally_.size(), distinct + kBatch));
            counts = tally_.data();
        }
        TermKey k;
        const auto at = reinterpret_cast<std::uintptr_t>(token.data());
        const std::size_t len = token.size();
        // The key of a short token from its two words, as term_key makes it.
        auto short_key = [&](std::uint64_t a, std::uint64_t b) __attribute__((always_inline)) {
            k.a = a;
            k.b = b;
            k.hash = short_hash(a, b);
            k.len = static_cast<std::uint32_t>(len);
            k.text = token;
        };
        if (len <= 16 && at >= text_begin && at + 16 <= text_end) {
            // a short token inside the text with 16 bytes to read from its
            // start: two loads and masks, as load_short would make them
            const auto& m = kMasks[len];
            short_key(load64(token.data()) & m[0], load64(token.data() + 8) & m[1]);
        } else if (len <= 16 && at >= text_begin && at + len <= text_end && at + len >= text_begin + 16) {
            // one near the end of the text (the last token or two of every
            // text): the 16 bytes that end where it ends, shifted down
            const char* end = token.data() + len;
            const U128 bytes = static_cast<U128>(load64(end - 8)) << 64 | load64(end - 16);
            const U128 word = bytes >> (8 * (16 - len));
            short_key(static_cast<std::uint64_t>(word), static_cast<std::uint64_t>(word >> 64));
        } else {
            k = term_key(token);
        }
        // A free slot never matches: its length is 0, and no token's is.
        std::uint32_t id;
        for (std::size_t i = static_cast<std::size_t>((k.hash * 0x9E3779B97F4A7C15ull) >> shift);; i = (i + 1) & mask) {
            const TermSlot& s = slots[i];
            if (s.a == k.a && s.b == k.b && s.len == k.len &&
                (k.len != kLongTerm || long_texts_.find(s.id)->second == k.text)) {
                id = s.id;
                break;
            }
            if (s.id == kNoTerm) {
                id = add_term(k, i, (term_count_ + 1) * 2 <= term_slots_.size());  // load at most 1/2
                reload();
                break;
            }
        }
        ids[pending++] = id;
        if (pending == kBatch) count_batch();
    });
    count_batch();
    } catch (...) {
        // The terms numbered so far are counted (that cannot fail), so
        // that forget_tally finds the new ones among them. A failed
        // numbering may have moved seen_ before it gave up: read it afresh.
        reload();
        count_batch();
        tally_size_ = distinct;
        forget_tally(true);
        throw;
    }
    tally_size_ = distinct;
    for (std::uint32_t i = 0; i < distinct; ++i) seen[counts[i].term] = kNoTerm;
    return length;
}

const BM25Index::Posting* BM25Index::postings(const Document& doc) const {
    return chunks_[doc.start >> 32].data() + static_cast<std::uint32_t>(doc.start);
}

// Places `entries` postings in the pool; returns where to write them. A
// failed allocation leaves the pool as it was.
BM25Index::Posting* BM25Index::allocate(std::size_t entries, std::uint64_t& start) {
    if (entries > kChunkEntries / 4) {  // a large document gets a chunk of its own
        chunks_.emplace_back(entries);
        start = std::uint64_t{chunks_.size() - 1} << 32;
        return chunks_.back().data();
    }
    if (chunks_.empty() || chunks_[fill_chunk_].size() + entries > chunks_[fill_chunk_].capacity()) {
        const std::size_t capacity =
            chunks_.empty() ? kChunkEntries : std::min(2 * chunks_[fill_chunk_].capacity(), kMaxChunkEntries);
        std::vector<Posting> chunk;
        chunk.reserve(capacity);
        ask_for_huge_pages(chunk.data(), capacity * sizeof(Posting));
        chunks_.push_back(std::move(chunk));
        fill_chunk_ = chunks_.size() - 1;
    }
    std::vector<Posting>& chunk = chunks_[fill_chunk_];
    const std::size_t at = chunk.size();
    chunk.resize(at + entries);
    start = std::uint64_t{fill_chunk_} << 32 | at;
    return chunk.data() + at;
}

// Files tally_ in the pool and counts its terms in their document
// frequencies.
BM25Index::Document BM25Index::store_tally(std::uint64_t length) {
    Document doc;
    doc.length = length;
    doc.count = tally_size_;
    const auto first = tally_.begin(), last = first + tally_size_;
    if (doc.count > kScanMax) std::sort(first, last, [](const Tally& x, const Tally& y) { return x.term < y.term; });
    for (auto t = first; t != last; ++t) doc.wide |= static_cast<std::uint32_t>(t->tf >> 32 != 0);
    const std::size_t entries = std::size_t{doc.count} << doc.wide;
    Posting* out = allocate(entries, doc.start);
    for (std::uint32_t i = 0; i < doc.count; ++i) {
        const Tally& t = tally_[i];
        out[i] = Posting{t.term, static_cast<std::uint32_t>(t.tf)};
        if (doc.wide) out[doc.count + i] = Posting{static_cast<std::uint32_t>(t.tf >> 32), 0};
        ++doc_freqs_[t.term];
    }
    live_entries_ += entries;
    return doc;
}

// Takes a filed document out of the counts; its postings become dead space.
void BM25Index::unfile(const Document& doc) noexcept {
    const Posting* p = postings(doc);
    for (std::uint32_t i = 0; i < doc.count; ++i)
        if (--doc_freqs_[p[i].term] == 0) release_term(p[i].term);
    const std::size_t entries = std::size_t{doc.count} << doc.wide;
    live_entries_ -= entries;
    dead_entries_ += entries;
    total_len_ -= doc.length;
    --doc_count_;
}

template <class F>
void BM25Index::for_each_document(F&& f) {
    for (auto& page : slot_pages_)
        for (auto& s : page)
            if (s.doc.count != 0) f(s.doc);
    for (auto& [k, d] : other_key_docs_) f(d);
}

// Copies the filed documents' postings into fresh chunks once more than half
// the pool is dead. The documents are pointed at their copies only once all
// are made; without the memory for a fresh pool the old one is kept, since
// compaction only gives memory back.
void BM25Index::maybe_compact() noexcept {
    if (dead_entries_ <= live_entries_ || dead_entries_ < kChunkEntries) return;
    std::vector<std::vector<Posting>> old;
    old.swap(chunks_);
    const std::size_t old_fill = fill_chunk_;
    fill_chunk_ = 0;
    std::vector<std::uint64_t> starts;  // each document's new place, in visit order
    try {
        starts.reserve(doc_count_);
        for_each_document([&](const Document& d) {
            const std::size_t entries = std::size_t{d.count} << d.wide;
            const Posting* from = old[d.start >> 32].data() + static_cast<std::uint32_t>(d.start);
            std::uint64_t start = 0;
            std::memcpy(allocate(entries, start), from, entries * sizeof(Posting));
            starts.push_back(start);
        });
    } catch (...) {
        chunks_.swap(old);
        fill_chunk_ = old_fill;
        return;
    }
    std::size_t next = 0;
    for_each_document([&](Document& d) { d.start = starts[next++]; });
    dead_entries_ = 0;
}

// Takes back the terms that tally() numbered for a text that is not being
// filed after all: those in tally_ that no document holds. `reset_seen`
// also clears their marks in seen_, when tally() stopped before doing so.
void BM25Index::forget_tally(bool reset_seen) noexcept {
    for (std::uint32_t i = 0; i < tally_size_; ++i) {
        const std::uint32_t term = tally_[i].term;
        if (reset_seen) seen_[term] = kNoTerm;
        if (doc_freqs_[term] == 0) release_term(term);
    }
    tally_size_ = 0;
}

// Files the text at `place` (an empty place, or the document it replaces).
void BM25Index::file(Document& place, std::string_view text) {
    const std::uint64_t length = tally(text);
    if (tally_size_ == 0) return;  // nothing to file; an earlier document stays
    // The new text is counted in before a replaced one is counted out, so
    // the terms both hold keep their numbers. Only the pool allocation can
    // fail from here on, and it comes before any count changes.
    Document doc;
    try {
        doc = store_tally(length);
    } catch (...) {
        forget_tally(false);
        throw;
    }
    if (place.count != 0) unfile(place);
    place = doc;
    total_len_ += length;
    ++doc_count_;
    avg_doc_len_ = static_cast<double>(total_len_) / static_cast<double>(doc_count_);
    maybe_compact();
}

void BM25Index::add_document(NodeKey node, std::string_view text) {
    Document& place = place_keyed(node);
    try {
        file(place, text);
    } catch (...) {
        if (place.count == 0) erase_keyed(node);
        throw;
    }
    if (place.count == 0) erase_keyed(node);  // nothing was filed
}

// Counts out a document just taken from its table: its terms, its length,
// the mean length; then compacts the pool if it has become mostly dead.
void BM25Index::drop_document(const Document& doc) noexcept {
    unfile(doc);
    if (doc_count_ == 0) {
        total_len_ = 0;
        avg_doc_len_ = 0.0;
    } else {
        avg_doc_len_ = static_cast<double>(total_len_) / static_cast<double>(doc_count_);
    }
    maybe_compact();
}

void BM25Index::remove_document(NodeKey key) noexcept {
    if (const Document* doc = find_keyed(key)) {
        const Document gone = *doc;
        erase_keyed(key);
        drop_document(gone);
    }
}

void BM25Index::clear() {
    slot_pages_.clear();
    other_key_docs_.clear();
    term_slots_.clear();
    term_shift_ = 64;
    term_count_ = 0;
    doc_freqs_.clear();
    term_slot_.clear();
    free_ids_.clear();
    long_texts_.clear();
    seen_.clear();
    chunks_.clear();
    fill_chunk_ = 0;
    live_entries_ = 0;
    dead_entries_ = 0;
    avg_doc_len_ = 0.0;
    doc_count_ = 0;
    total_len_ = 0;
}

// --- scoring --------------------------------------------------------------------

BM25Index::PreparedQuery BM25Index::prepare(std::string_view query) const {
    PreparedQuery q;
    q.term_bits = 0;
    detail::TokenScratch scratch;
    detail::for_each_token(query, scratch, [&](std::string_view token) {
        q.tokens.emplace_back(token);
        const std::uint32_t id = term_id(token);
        q.term_ids.push_back(id);
        q.idf.push_back(id == kNoTerm ? 0.0 : idf(id));
        if (id != kNoTerm) q.term_bits |= std::uint64_t{1} << (id % 64);
    });
    return q;
}

double BM25Index::score(NodeKey node, const PreparedQuery& query) const {
    if (query.tokens.empty() || term_count_ == 0) return 0.0;
    return score_document(find_keyed(node), query);
}

double BM25Index::score_document(const Document* doc, const PreparedQuery& query) const {
    if (!doc) return 0.0;
    const std::size_t n = query.tokens.size();
    if (query.term_ids.size() == n && query.idf.size() == n) {
        if (doc->count <= kScanMax) {
            // Most documents hold none of a query's few terms: one pass over
            // their postings tells, where each term would be searched for.
            const Posting* p = postings(*doc);
            std::uint64_t hit = 0;
            for (std::uint32_t j = 0; j < doc->count; ++j) hit |= query.term_bits >> (p[j].term % 64);
            if (!(hit & 1)) return 0.0;
        }
        return score_postings(postings(*doc), *doc, avg_doc_len_, query.term_ids.data(), query.idf.data(), n);
    }
    std::vector<std::uint32_t> ids(n);
    std::vector<double> weights(n);
    for (std::size_t i = 0; i < n; ++i) {
        ids[i] = term_id(query.tokens[i]);
        weights[i] = ids[i] == kNoTerm ? 0.0 : idf(ids[i]);
    }
    return score_postings(postings(*doc), *doc, avg_doc_len_, ids.data(), weights.data(), n);
}

double BM25Index::score_postings(const Posting* p, const Document& doc, double avg_doc_len,
                                 const std::uint32_t* terms, const double* idf, std::size_t n) {
    const double dl = static_cast<double>(doc.length);
    const double norm = kK1 * ((1.0 - kB) + kB * (dl / avg_doc_len));
    const std::uint32_t count = doc.count;
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t t = terms[i];
        if (t == kNoTerm) continue;
        std::uint32_t j = 0;
        if (count <= kScanMax) {
            while (j < count && p[j].term != t) ++j;
        } else {
            j = static_cast<std::uint32_t>(
                std::lower_bound(p, p + count, t, [](const Posting& a, std::uint32_t x) { return a.term < x; }) - p);
        }
        // A term the document lacks adds idf * 0 = +0.0, which leaves the sum
        // bit for bit as it is, so it is skipped.
        if (j == count || p[j].term != t) continue;
        std::uint64_t count_of_t = p[j].tf;
        if (doc.wide) count_of_t |= std::uint64_t{p[count + j].term} << 32;
        const double tf = static_cast<double>(count_of_t);
        sum += idf[i] * (((kK1 + 1.0) * tf) / (norm + tf));
    }
    return sum;
}

}  // namespace zelk_core
