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

    // A query tokenised once and scored against many documents. `idf` holds
    // each token's weight as the index stood at prepare() (negative: no
    // document holds the token); it is valid until the index next changes.
    // A query whose `idf` does not match `tokens` in size is weighed afresh.
    struct PreparedQuery {
        std::vector<std::string> tokens;
        std::vector<double> idf;
    };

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
        return doc_lengths_.contains(absl::string_view(doc_id.data(), doc_id.size()));
    }
    std::uint64_t doc_freq(std::string_view term) const;

private:
    absl::flat_hash_map<std::string, std::uint64_t> doc_lengths_;
    absl::flat_hash_map<std::string, std::uint64_t> doc_freqs_;
    absl::flat_hash_map<std::string, absl::flat_hash_map<std::string, std::uint64_t>> doc_term_freqs_;
    double avg_doc_len_ = 0.0;
    std::uint64_t doc_count_ = 0;
    std::uint64_t total_len_ = 0;  // sum of doc_lengths_, kept so the mean needs no pass
};

}  // namespace zelk_core
