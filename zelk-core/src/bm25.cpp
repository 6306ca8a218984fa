// Okapi BM25 over short documents. Scores are computed in 64-bit floats in a
// fixed order of operations, so equal inputs give bit-equal scores.

#include "bm25.hpp"

#include <cmath>

#include "tokenizer.hpp"

namespace zelk_core {
namespace {

absl::string_view key(std::string_view s) { return absl::string_view(s.data(), s.size()); }

// ln((N - df + 0.5) / (df + 0.5) + 1), never below 0.
double idf_of(std::uint64_t doc_count, std::uint64_t df) {
    const double n = static_cast<double>(doc_count);
    const double d = static_cast<double>(df);
    const double v = std::log((n - d + 0.5) / (d + 0.5) + 1.0);
    return v < 0.0 ? 0.0 : v;
}

// Marks a query token that no document holds: it adds nothing to any score.
constexpr double kNoDocFreq = -1.0;

}  // namespace

void BM25Index::add_document(std::string doc_id, std::string_view text) {
    absl::flat_hash_map<std::string, std::uint64_t> terms;
    std::uint64_t length = 0;
    detail::TokenScratch scratch;
    detail::for_each_token(text, scratch, [&](std::string_view token) {
        ++length;
        ++terms[key(token)];
    });
    if (length == 0) return;  // nothing to file; an earlier document stays

    remove_document(doc_id);
    for (const auto& [term, count] : terms) {
        (void)count;
        ++doc_freqs_.try_emplace(term, 0).first->second;
    }
    doc_lengths_.insert_or_assign(doc_id, length);
    doc_term_freqs_.insert_or_assign(std::move(doc_id), std::move(terms));
    total_len_ += length;
    ++doc_count_;
    avg_doc_len_ = static_cast<double>(total_len_) / static_cast<double>(doc_count_);
}

void BM25Index::remove_document(std::string_view doc_id) {
    // Both entries are found before either is erased: doc_id may view the key.
    auto len_it = doc_lengths_.find(key(doc_id));
    if (len_it == doc_lengths_.end()) return;
    auto terms_it = doc_term_freqs_.find(key(doc_id));
    if (terms_it != doc_term_freqs_.end()) {
        for (const auto& [term, count] : terms_it->second) {
            (void)count;
            auto df = doc_freqs_.find(term);
            if (df != doc_freqs_.end() && --df->second == 0) doc_freqs_.erase(df);
        }
        doc_term_freqs_.erase(terms_it);
    }
    total_len_ -= len_it->second;
    doc_lengths_.erase(len_it);
    --doc_count_;
    if (doc_count_ == 0) {
        total_len_ = 0;
        avg_doc_len_ = 0.0;
    } else {
        avg_doc_len_ = static_cast<double>(total_len_) / static_cast<double>(doc_count_);
    }
}

void BM25Index::clear() {
    doc_lengths_.clear();
    doc_freqs_.clear();
    doc_term_freqs_.clear();
    avg_doc_len_ = 0.0;
    doc_count_ = 0;
    total_len_ = 0;
}

std::uint64_t BM25Index::doc_freq(std::string_view term) const {
    auto it = doc_freqs_.find(key(term));
    return it == doc_freqs_.end() ? 0 : it->second;
}

BM25Index::PreparedQuery BM25Index::prepare(std::string_view query) const {
    PreparedQuery q;
    detail::TokenScratch scratch;
    detail::for_each_token(query, scratch, [&](std::string_view token) {
        q.tokens.emplace_back(token);
        auto df = doc_freqs_.find(key(token));
        q.idf.push_back(df == doc_freqs_.end() ? kNoDocFreq : idf_of(doc_count_, df->second));
    });
    return q;
}

double BM25Index::score(std::string_view doc_id, std::string_view query) const {
    if (!doc_lengths_.contains(key(doc_id))) return 0.0;  // spare the tokenising
    return score(doc_id, prepare(query));
}

double BM25Index::score(std::string_view doc_id, const PreparedQuery& query) const {
    if (query.tokens.empty() || doc_freqs_.empty()) return 0.0;
    auto len_it = doc_lengths_.find(key(doc_id));
    if (len_it == doc_lengths_.end()) return 0.0;
    auto terms_it = doc_term_freqs_.find(key(doc_id));
    if (terms_it == doc_term_freqs_.end()) return 0.0;
    const auto& terms = terms_it->second;

    // A query assembled by hand, without resolved weights, is resolved here.
    const bool resolved = query.idf.size() == query.tokens.size();
    const double dl = static_cast<double>(len_it->second);
    const double norm = kK1 * ((1.0 - kB) + kB * (dl / avg_doc_len_));
    double sum = 0.0;
    for (std::size_t i = 0; i < query.tokens.size(); ++i) {
        const std::string& token = query.tokens[i];
        double idf;
        if (resolved) {
            idf = query.idf[i];
            if (idf == kNoDocFreq) continue;
        } else {
            auto df = doc_freqs_.find(token);
            if (df == doc_freqs_.end()) continue;
            idf = idf_of(doc_count_, df->second);
        }
        auto tf_it = terms.find(token);
        // A term the document lacks adds idf * 0 = +0.0, which leaves the sum
        // bit for bit as it is, so it is skipped.
        if (tf_it == terms.end()) continue;
        const double tf = static_cast<double>(tf_it->second);
        sum += idf * (((kK1 + 1.0) * tf) / (norm + tf));
    }
    return sum;
}

}  // namespace zelk_core
