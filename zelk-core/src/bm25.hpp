#pragma once
// In-memory BM25 index over short texts, each filed under a document id
// (the key text of the node it was made for).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/strings/string_view.h>

namespace zelk_core {

// Lowercases (full mapping, final sigma), splits at White_Space and keeps the
// Alphabetic and numeric (Nd, Nl, No) characters of each piece; pieces left
// empty are dropped. ASCII text never reaches ICU.
std::vector<std::string> tokenize(std::string_view text);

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
    };
    static constexpr std::uint32_t kNoTerm = 0xFFFFFFFFu;

    BM25Index() = default;

    // Files `text` under `doc_id`, replacing any document there. A text with no
    // token changes nothing.
    void add_document(std::string doc_id, std::string_view text);
    void remove_document(std::string_view doc_id);
    void clear();

    double score(std::string_view doc_id, std::string_view query) const;
    PreparedQuery prepare(std::string_view query) const;
    double score(std::string_view doc_id, const PreparedQuery& query) const;

    std::uint64_t doc_count() const { return doc_count_; }
    double avg_doc_len() const { return avg_doc_len_; }
    bool contains(std::string_view doc_id) const {
        return docs_.contains(absl::string_view(doc_id.data(), doc_id.size()));
    }
    std::uint64_t doc_freq(std::string_view term) const;

private:
    // Terms are numbered once, when some document first holds them; each
    // document keeps (term number, count) pairs sorted by number. That is a
    // tenth of the memory of a string-keyed map per document, and a prepared
    // query scores a document with no string hashing beyond its id.
    struct Posting {
        std::uint64_t tf;
        std::uint32_t term;
    };
    struct Document {
        std::uint64_t length = 0;        // tokens, repeats included
        std::vector<Posting> postings;  // one per distinct term, by term number
    };

    std::uint32_t intern(std::string_view term);
    std::uint32_t term_id(std::string_view term) const;
    double idf(std::uint32_t term) const;
    static double score_postings(const Document& doc, double avg_doc_len, const std::uint32_t* terms,
                                 const double* idf, std::size_t n);

    absl::flat_hash_map<std::string, Document> docs_;
    absl::flat_hash_map<std::string, std::uint32_t> term_ids_;  // only terms some document holds
    std::vector<std::uint64_t> doc_freqs_;                      // by term number
    std::vector<std::string> term_texts_;                       // by term number, to unfile a term
    std::vector<std::uint32_t> free_ids_;                       // numbers of terms no longer held
    double avg_doc_len_ = 0.0;
    std::uint64_t doc_count_ = 0;
    std::uint64_t total_len_ = 0;  // sum of the document lengths, kept so the mean needs no pass
};

}  // namespace zelk_core
