// The tokeniser and the BM25 index on arbitrary bytes. The input drives a
// short script of add / remove / score operations on a few node keys (two
// versions of two slots); a plain model of the index (token lists per key)
// checks every count, and each score is recomputed from the model with the
// textbook formula, term by term in query order, so the two must agree bit
// for bit.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "../tests/core/tokens.hpp"
#include "fuzz_util.hpp"
#include "retrieval/bm25.hpp"

namespace {

using zelk_core::BM25Index;
using zelk_core::NodeKey;
using zelk_core::tokenize;

// Every token is non-empty well-formed UTF-8 that tokenises to itself.
void check_tokens(const std::vector<std::string>& tokens) {
    for (const auto& t : tokens) {
        ZELK_FUZZ_REQUIRE(!t.empty());
        ZELK_FUZZ_REQUIRE(zelk_fuzz::is_utf8(t), t);
        auto again = tokenize(t);
        ZELK_FUZZ_REQUIRE(again.size() == 1 && again[0] == t, t, again.empty() ? std::string_view("(none)") : again[0]);
    }
}

// The model files documents by a key's slot and version, packed.
std::uint64_t packed(NodeKey k) { return std::uint64_t{k.idx} << 32 | k.version; }
NodeKey unpacked(std::uint64_t id) { return NodeKey{{static_cast<std::uint32_t>(id >> 32), static_cast<std::uint32_t>(id)}}; }

struct Model {
    std::map<std::uint64_t, std::vector<std::string>> docs;

    std::uint64_t df(const std::string& term) const {
        std::uint64_t n = 0;
        for (const auto& [id, toks] : docs) {
            for (const auto& t : toks)
                if (t == term) {
                    ++n;
                    break;
                }
        }
        return n;
    }
    double avg() const {
        if (docs.empty()) return 0.0;
        std::uint64_t total = 0;
        for (const auto& [id, toks] : docs) total += toks.size();
        return static_cast<double>(total) / static_cast<double>(docs.size());
    }
    double score(std::uint64_t id, const std::vector<std::string>& query) const {
        auto it = docs.find(id);
        if (it == docs.end() || query.empty()) return 0.0;
        const double n = static_cast<double>(docs.size());
        const double dl = static_cast<double>(it->second.size());
        const double norm = BM25Index::kK1 * ((1.0 - BM25Index::kB) + BM25Index::kB * (dl / avg()));
        double sum = 0.0;
        for (const auto& q : query) {
            const std::uint64_t dfq = df(q);
            if (dfq == 0) continue;
            std::uint64_t tf = 0;
            for (const auto& t : it->second) tf += (t == q);
            if (tf == 0) continue;
            const double dfd = static_cast<double>(dfq);
            double idf = std::log((n - dfd + 0.5) / (dfd + 0.5) + 1.0);
            if (idf < 0.0) idf = 0.0;
            const double tfd = static_cast<double>(tf);
            sum += idf * (((BM25Index::kK1 + 1.0) * tfd) / (norm + tfd));
        }
        return sum;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The whole input as one text first: the plain tokeniser contract.
    const std::string_view whole(reinterpret_cast<const char*>(data), size);
    check_tokens(tokenize(whole));

    FuzzedDataProvider in(data, size);
    BM25Index index;
    Model model;
    while (in.remaining_bytes() > 0) {
        const auto op = in.ConsumeIntegralInRange<int>(0, 3);
        const int which = in.ConsumeIntegralInRange<int>(0, 3);
        const NodeKey key{{static_cast<std::uint32_t>(1 + which % 2), static_cast<std::uint32_t>(1 + 2 * (which / 2))}};
        const std::uint64_t id = packed(key);
        const std::string text = in.ConsumeRandomLengthString(256);
        const auto tokens = tokenize(text);
        check_tokens(tokens);
        if (op == 0 || op == 1) {
            index.add_document(key, text);
            if (!tokens.empty()) model.docs[id] = tokens;
        } else if (op == 2) {
            index.remove_document(key);
            model.docs.erase(id);
        } else {
            const auto prepared = index.prepare(text);
            ZELK_FUZZ_REQUIRE(prepared.tokens == tokens);
            const double got = index.score(key, prepared);
            ZELK_FUZZ_REQUIRE(std::isfinite(got) && got >= 0.0);
            const double want = model.score(id, tokens);
            ZELK_FUZZ_REQUIRE(got == want, std::to_string(got), std::to_string(want));
            BM25Index::PreparedQuery by_hand;
            by_hand.tokens = tokens;
            ZELK_FUZZ_REQUIRE(index.score(key, by_hand) == got);
        }
        ZELK_FUZZ_REQUIRE(index.doc_count() == model.docs.size());
        ZELK_FUZZ_REQUIRE(index.avg_doc_len() == model.avg());
        for (const auto& [doc, toks] : model.docs) {
            ZELK_FUZZ_REQUIRE(index.has_document(unpacked(doc)));
            for (const auto& t : toks) ZELK_FUZZ_REQUIRE(index.doc_freq(t) == model.df(t), t);
        }
        for (const auto& t : tokens) ZELK_FUZZ_REQUIRE(index.doc_freq(t) == model.df(t), t);
    }
    return 0;
}
