#pragma once
// In-memory BM25 index over short texts, each filed under the key of the
// node it was made for.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/strings/string_view.h>

#include "graph/node.hpp"
#include "retrieval/tokenizer.hpp"

namespace zelk_core {

class BM25Index {
public:
    static constexpr double kK1 = 1.5;
    static constexpr double kB = 0.75;

    // A query tokenised once and scored against many documents. Besides the
    // tokens, prepare() resolves each token's term number and weight as the
    // index stands; those are valid until the index next changes (callers
    // hold the index lock across prepare and score). A query built by hand
    // with `tokens` only is resolved by score() itself.
    struct PreparedQuery {
        std::vector<std::string> tokens;
        std::vector<std::uint32_t> term_ids;  // kNoTerm: no document holds the token
        std::vector<double> idf;
        // Bit (id % 64) set for each resolved term: a document none of whose
        // terms has its bit set holds no query term and scores 0 without
        // the per-term search. All bits for a query built by hand.
        std::uint64_t term_bits = ~std::uint64_t{0};
    };
    static constexpr std::uint32_t kNoTerm = 0xFFFFFFFFu;

    BM25Index() = default;

    // Files `text` under `key`, replacing any document there. A text with no
    // token changes nothing. All or nothing: a failed allocation leaves every
    // score as it was.
    void add_document(NodeKey key, std::string_view text);
    // Cannot fail.
    void remove_document(NodeKey key) noexcept;
    void clear();

    PreparedQuery prepare(std::string_view query) const;
    // 0 for a key with no document.
    double score(NodeKey key, const PreparedQuery& query) const;

    std::uint64_t doc_count() const { return doc_count_; }
    double avg_doc_len() const { return avg_doc_len_; }
    // Whether a document is filed under the node's key.
    bool has_document(NodeKey key) const { return find_keyed(key) != nullptr; }
    std::uint64_t doc_freq(std::string_view term) const;

private:
    // Terms are numbered once, when some document first holds them; each
    // document keeps one (term number, count) pair per distinct term. That is
    // a small fraction of the memory of a string-keyed map per document, and
    // a prepared query scores a document with no string hashing.
    struct Posting {
        Posting() {}  // left unset: the pool grows by postings about to be written
        Posting(std::uint32_t t, std::uint32_t n) : term(t), tf(n) {}
        std::uint32_t term;
        std::uint32_t tf;  // low 32 bits of the count; see Document::wide
    };
    // A document's postings lie side by side in one chunk of the posting
    // pool. Up to kScanMax of them stay in the order the terms first occur
    // (a scan finds a term as fast as a search would); more are sorted by
    // term number and searched. A document with a count past 32 bits (a text
    // of several GiB) is "wide": its `count` postings are followed by as many
    // entries whose `term` holds the counts' high halves.
    struct Document {
        std::uint64_t length = 0;  // tokens, repeats included
        std::uint64_t start = 0;   // chunk number << 32 | first posting in it
        std::uint32_t count = 0;   // distinct terms
        std::uint32_t wide = 0;
    };
    static constexpr std::uint32_t kScanMax = 32;

    // The term table: open addressing with linear probing. A term of up to
    // 16 bytes is held in the slot itself, zero-padded (a token never holds a
    // zero byte); a longer one is held by number in long_texts_, the slot
    // carrying its hash instead.
    struct TermSlot {
        std::uint64_t a = 0, b = 0;
        std::uint32_t id = kNoTerm;  // kNoTerm: the slot is free
        std::uint32_t len = 0;       // byte length, or kLongTerm
    };
    static constexpr std::uint32_t kLongTerm = 0xFFFFFFFFu;
    struct TermKey {
        std::uint64_t a, b, hash;
        std::uint32_t len;
        std::string_view text;
    };
    struct Tally {
        std::uint32_t term;
        std::uint64_t tf;
    };

    static std::uint64_t packed(NodeKey key) { return std::uint64_t{key.idx} << 32 | key.version; }
    const Document* find_keyed(NodeKey key) const;
    // Where `key`'s document goes: its current place, or a new empty one
    // (count 0).
    Document& place_keyed(NodeKey key);
    void erase_keyed(NodeKey key) noexcept;

    TermKey term_key(std::string_view term) const;
    std::size_t home(std::uint64_t hash) const;
    std::uint64_t slot_hash(const TermSlot& s) const;
    bool matches(const TermSlot& s, const TermKey& k) const;
    std::uint32_t intern(const TermKey& k);
    std::uint32_t add_term(const TermKey& k, std::size_t slot, bool room);
    std::uint32_t term_id(std::string_view term) const;
    void grow_terms();
    void release_term(std::uint32_t id) noexcept;
    double idf(std::uint32_t term) const;

    void file(Document& place, std::string_view text);
    void drop_document(const Document& doc) noexcept;
    std::uint64_t tally(std::string_view text);
    Document store_tally(std::uint64_t length);
    void unfile(const Document& doc) noexcept;
    const Posting* postings(const Document& doc) const;
    Posting* allocate(std::size_t entries, std::uint64_t& start);
    void maybe_compact() noexcept;
    template <class F>
    void for_each_document(F&& f);
    void forget_tally(bool reset_seen) noexcept;
    static double score_postings(const Posting* postings, const Document& doc, double avg_doc_len,
                                 const std::uint32_t* terms, const double* idf, std::size_t n);
    double score_document(const Document* doc, const PreparedQuery& query) const;

    // Documents of node keys, by slot number: a search visits the slots in
    // ascending order and so finds each document next to the previous one,
    // where a hash table would cost a cache miss per node. The table is made
    // of pages allocated on first use, so documents that start at a high
    // slot number cost no more than a page. A document whose slot number is
    // taken by another version of the key, or lies past kPagedSlots, is kept
    // aside by packed key.
    struct SlotDocument {
        Document doc;  // doc.count == 0: none (a filed document holds a term)
        std::uint32_t version = 0;
    };
    static constexpr unsigned kPageBits = 10;
    static constexpr std::uint32_t kPagedSlots = std::uint32_t{1} << 26;
    std::vector<std::vector<SlotDocument>> slot_pages_;  // an absent page is empty
    const SlotDocument* slot_document(std::uint32_t idx) const;  // null when its page is absent
    SlotDocument* slot_document(std::uint32_t idx) {
        return const_cast<SlotDocument*>(std::as_const(*this).slot_document(idx));
    }
    absl::flat_hash_map<std::uint64_t, Document> other_key_docs_;

    std::vector<TermSlot> term_slots_;  // a power of two in size, or empty
    int term_shift_ = 64;               // 64 - log2(size)
    std::size_t term_count_ = 0;        // terms some document holds
    std::vector<std::uint64_t> doc_freqs_;  // by term number
    std::vector<std::uint32_t> term_slot_;  // by term number: its slot in term_slots_
    std::vector<std::uint32_t> free_ids_;   // numbers of terms no longer held
    absl::flat_hash_map<std::uint32_t, std::string> long_texts_;  // terms over 16 bytes, by number

    std::vector<std::vector<Posting>> chunks_;  // the posting pool
    std::size_t fill_chunk_ = 0;                // the chunk small documents go to
    std::uint64_t live_entries_ = 0;            // pool entries of filed documents
    std::uint64_t dead_entries_ = 0;            // entries left by replaced or removed ones

    double avg_doc_len_ = 0.0;
    std::uint64_t doc_count_ = 0;
    std::uint64_t total_len_ = 0;  // sum of the document lengths, kept so the mean needs no pass

    // Scratch of add_document (called under the writer's exclusive lock).
    detail::TokenScratch token_scratch_;
    std::vector<Tally> tally_;          // the distinct terms of the text being filed
    std::uint32_t tally_size_ = 0;      // (the first tally_size_ entries)
    std::vector<std::uint32_t> seen_;   // by term number: its place in tally_, or kNoTerm
};

}  // namespace zelk_core
