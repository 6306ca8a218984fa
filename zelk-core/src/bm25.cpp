// Okapi BM25 over short documents. Scores are computed in 64-bit floats in a
// fixed order of operations, so equal inputs give bit-equal scores.

#include "bm25.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "tokenizer.hpp"

namespace zelk_core {
namespace {

absl::string_view key(std::string_view s) { return absl::string_view(s.data(), s.size()); }

// Buffers reused across add_document calls on one thread.
struct AddScratch {
    detail::TokenScratch tokens;
    std::vector<std::uint32_t> ids;
};

}  // namespace

std::uint32_t BM25Index::intern(std::string_view term) {
    auto [it, inserted] = term_ids_.try_emplace(key(term), 0u);
    if (inserted) {
        std::uint32_t id;
        if (!free_ids_.empty()) {
            id = free_ids_.back();
            free_ids_.pop_back();
            term_texts_[id].assign(term);
        } else {
            id = static_cast<std::uint32_t>(term_texts_.size());
            term_texts_.emplace_back(term);
            doc_freqs_.push_back(0);
        }
        it->second = id;
    }
    return it->second;
}

std::uint32_t BM25Index::term_id(std::string_view term) const {
    auto it = term_ids_.find(key(term));
    return it == term_ids_.end() ? kNoTerm : it->second;
}

// ln((N - df + 0.5) / (df + 0.5) + 1), never below 0.
double BM25Index::idf(std::uint32_t term) const {
    const double n = static_cast<double>(doc_count_);
    const double df = static_cast<double>(doc_freqs_[term]);
    const double v = std::log((n - df + 0.5) / (df + 0.5) + 1.0);
    return v < 0.0 ? 0.0 : v;
}

void BM25Index::add_document(std::string doc_id, std::string_view text) {
    thread_local AddScratch scratch;
    auto& ids = scratch.ids;
    ids.clear();
    auto number = [&](std::string_view token) { ids.push_back(intern(token)); };
    if (!docs_.contains(key(doc_id))) {
        // A new id: tokens are numbered as they come. A text without tokens
        // numbers nothing, so nothing needs undoing.
        detail::for_each_token(text, scratch.tokens, number);
        if (ids.empty()) return;
    } else {
        // Replacing: the old document leaves first (its terms may lose their
        // numbers), but only once the new text is known to hold a token.
        bool any = false;
        detail::for_each_token(text, scratch.tokens, [&](std::string_view) { any = true; });
        if (!any) return;  // nothing to file; the earlier document stays
        remove_document(doc_id);
        detail::for_each_token(text, scratch.tokens, number);
    }

    Document doc;
    doc.length = ids.size();
    std::sort(ids.begin(), ids.end());
    std::size_t distinct = 0;
    for (std::size_t i = 0; i < ids.size(); ++i) distinct += (i == 0 || ids[i] != ids[i - 1]);
    doc.postings.reserve(distinct);
    for (std::size_t i = 0; i < ids.size();) {
        std::size_t j = i + 1;
        while (j < ids.size() && ids[j] == ids[i]) ++j;
        doc.postings.push_back(Posting{j - i, ids[i]});
        ++doc_freqs_[ids[i]];
        i = j;
    }
    total_len_ += doc.length;
    docs_.insert_or_assign(std::move(doc_id), std::move(doc));
    ++doc_count_;
    avg_doc_len_ = static_cast<double>(total_len_) / static_cast<double>(doc_count_);
}

void BM25Index::remove_document(std::string_view doc_id) {
    auto it = docs_.find(key(doc_id));
    if (it == docs_.end()) return;
    for (const Posting& p : it->second.postings) {
        if (--doc_freqs_[p.term] == 0) {
            term_ids_.erase(key(term_texts_[p.term]));
            std::string().swap(term_texts_[p.term]);
            free_ids_.push_back(p.term);
        }
    }
    total_len_ -= it->second.length;
    docs_.erase(it);  // doc_id may view the key: not used after this
    --doc_count_;
    if (doc_count_ == 0) {
        total_len_ = 0;
        avg_doc_len_ = 0.0;
    } else {
        avg_doc_len_ = static_cast<double>(total_len_) / static_cast<double>(doc_count_);
    }
}

void BM25Index::clear() {
    docs_.clear();
    term_ids_.clear();
    doc_freqs_.clear();
    term_texts_.clear();
    free_ids_.clear();
    avg_doc_len_ = 0.0;
    doc_count_ = 0;
    total_len_ = 0;
}

std::uint64_t BM25Index::doc_freq(std::string_view term) const {
    const std::uint32_t id = term_id(term);
    return id == kNoTerm ? 0 : doc_freqs_[id];
}

BM25Index::PreparedQuery BM25Index::prepare(std::string_view query) const {
    PreparedQuery q;
    detail::TokenScratch scratch;
    detail::for_each_token(query, scratch, [&](std::string_view token) {
        q.tokens.emplace_back(token);
        const std::uint32_t id = term_id(token);
        q.term_ids.push_back(id);
        q.idf.push_back(id == kNoTerm ? 0.0 : idf(id));
    });
    return q;
}

double BM25Index::score(std::string_view doc_id, std::string_view query) const {
    if (!docs_.contains(key(doc_id))) return 0.0;  // spare the tokenising
    return score(doc_id, prepare(query));
}

double BM25Index::score(std::string_view doc_id, const PreparedQuery& query) const {
    if (query.tokens.empty() || term_ids_.empty()) return 0.0;
    auto it = docs_.find(key(doc_id));
    if (it == docs_.end()) return 0.0;
    const std::size_t n = query.tokens.size();
    if (query.term_ids.size() == n && query.idf.size() == n)
        return score_postings(it->second, avg_doc_len_, query.term_ids.data(), query.idf.data(), n);
    std::vector<std::uint32_t> ids(n);
    std::vector<double> weights(n);
    for (std::size_t i = 0; i < n; ++i) {
        ids[i] = term_id(query.tokens[i]);
        weights[i] = ids[i] == kNoTerm ? 0.0 : idf(ids[i]);
    }
    return score_postings(it->second, avg_doc_len_, ids.data(), weights.data(), n);
}

double BM25Index::score_postings(const Document& doc, double avg_doc_len, const std::uint32_t* terms,
                                 const double* idf, std::size_t n) {
    const double dl = static_cast<double>(doc.length);
    const double norm = kK1 * ((1.0 - kB) + kB * (dl / avg_doc_len));
    const Posting* begin = doc.postings.data();
    const Posting* end = begin + doc.postings.size();
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        if (terms[i] == kNoTerm) continue;
        const Posting* p =
            std::lower_bound(begin, end, terms[i], [](const Posting& a, std::uint32_t t) { return a.term < t; });
        // A term the document lacks adds idf * 0 = +0.0, which leaves the sum
        // bit for bit as it is, so it is skipped.
        if (p == end || p->term != terms[i]) continue;
        const double tf = static_cast<double>(p->tf);
        sum += idf[i] * (((kK1 + 1.0) * tf) / (norm + tf));
    }
    return sum;
}

}  // namespace zelk_core
