#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "retrieval/bm25.hpp"
#include "retrieval/tokenizer.hpp"
#include "tokens.hpp"

using namespace zelk_core;

namespace {

using Tokens = std::vector<std::string>;

bool near(double a, double b) { return std::fabs(a - b) <= 1e-12 * std::fmax(1.0, std::fabs(b)); }

bool bit_equal(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

struct TokenCase {
    std::string_view text;
    Tokens tokens;
};

void check_cases(const std::vector<TokenCase>& cases) {
    for (const auto& c : cases) {
        Tokens got = tokenize(c.text);
        if (got != c.tokens) {
            std::fprintf(stderr, "  tokenize(\"%.*s\") gave %zu token(s):", static_cast<int>(c.text.size()),
                         c.text.data(), got.size());
            for (const auto& t : got) std::fprintf(stderr, " [%s]", t.c_str());
            std::fprintf(stderr, "\n");
        }
        CHECK(got == c.tokens);
    }
}

// Documents are filed by node key: slot `slot`, version 1.
NodeKey doc(std::uint32_t slot) { return NodeKey{{slot, 1}}; }
const NodeKey d1 = doc(1), d2 = doc(2), d3 = doc(3), d4 = doc(4);

double score(const BM25Index& idx, NodeKey key, std::string_view query) { return idx.score(key, idx.prepare(query)); }

// The three-document corpus the hand-computed scores below refer to.
BM25Index small_corpus() {
    BM25Index idx;
    idx.add_document(d1, "The quick brown fox");  // 4 tokens
    idx.add_document(d2, "the lazy dog");         // 3 tokens
    idx.add_document(d3, "Quick, quick dog!");    // 3 tokens
    return idx;
}

}  // namespace

TEST(tokenize_ascii) {
    check_cases({
        {"Fast, Borrow-Checker!", {"fast", "borrowchecker"}},
        {"e-mail don't 3.14 x++", {"email", "dont", "314", "x"}},
        {"snake_case CamelCase", {"snakecase", "camelcase"}},
        {"  a \t\n\v\f\r b  ", {"a", "b"}},
        {"a\x1c" "b a\x1f" "b", {"ab", "ab"}},  // 0x1C-0x1F are not white space
        {"-- !! ...", {}},
        {"   ", {}},
        {"", {}},
        {"cache cache", {"cache", "cache"}},
    });
}

TEST(tokenize_unicode) {
    check_cases({
        // full lowercase of the whole text: a capital sigma ending a word
        // becomes the final sigma, one inside a word the ordinary one
        {"ΟΔΟΣ", {"οδος"}},
        {"ΣΟΦΙΑ ΟΔΟΣ.", {"σοφια", "οδος"}},
        {"ΟΔΟΣ-ΑΒ", {"οδοςαβ"}},  // the hyphen ends the word before it is dropped
        {"Σ", {"σ"}},
        // U+0130 lowercases to i + U+0307, a mark without the Alphabetic property
        {"İstanbul", {"istanbul"}},
        // U+093E (vowel sign) is Alphabetic and stays; U+0301 is not and goes
        {"\u0915\u093E", {"\u0915\u093E"}},
        {"Cafe\u0301 CAFÉ", {"cafe", "café"}},
        // digits and numbers of other scripts: Nd, Nl, No
        {"٣ x٣ Ⅻ ²", {"٣", "x٣", "ⅻ", "²"}},
        // Unicode white space splits, other invisible characters do not
        {"a\u00A0b 東京\u3000大阪 c\u0085d e\u2003f", {"a", "b", "東京", "大阪", "c", "d", "e", "f"}},
        {"a\u200Bb", {"ab"}},
        {"Ünïcödé—DASH «quoted»", {"ünïcödédash", "quoted"}},
        {"☃ ★ ©", {}},
    });
}

TEST(tokenize_invalid_utf8_is_safe) {
    check_cases({
        {"ab\xff cd", {"ab", "cd"}},
        {"\xc3", {}},
        {"caf\xc3", {"caf"}},
        {"x\xe2\x82", {"x"}},
        {"\x80\x80 ok \xed\xa0\x80", {"ok"}},  // stray continuation bytes, encoded surrogate
        {"ÉTÉ\xfe\xff" "AB", {"étéab"}},
    });
}

TEST(tokenize_long_piece_cut_into_chunks_keeps_tokens_whole) {
    // A piece longer than ICU's chunk size is lowercased in parts cut at
    // character boundaries; the token must not split where a part ends.
    std::string_view text = "ÀÉÎÕÜÇÑ-ÀÉÎÕÜÇÑ ÅB";
    for (std::size_t chunk : {1u, 3u, 4u, 5u, 7u, 64u}) {
        Tokens got;
        detail::TokenScratch scratch;
        detail::for_each_token(text, scratch, [&](std::string_view t) { got.emplace_back(t); }, chunk);
        CHECK(got == (Tokens{"àéîõüçñàéîõüçñ", "åb"}));
    }
}

TEST(bm25_one_document_follows_the_formula) {
    BM25Index idx;
    CHECK_EQ(idx.doc_count(), 0u);
    CHECK_EQ(idx.avg_doc_len(), 0.0);
    idx.add_document(d1, "alpha");
    // N 1, df 1: idf = ln((1 - 1 + 0.5) / (1 + 0.5) + 1) = ln(4/3); dl = avg so
    // norm = 1.5 and the share is idf * 2.5 / 2.5 = idf.
    const double expected = std::log((1.0 - 1.0 + 0.5) / (1.0 + 0.5) + 1.0);
    CHECK(bit_equal(score(idx, d1, "alpha"), expected));
    CHECK(near(score(idx, d1, "ALPHA!"), 0.28768207245178085));
}

TEST(bm25_hand_computed_scores_over_three_documents) {
    BM25Index idx = small_corpus();
    CHECK_EQ(idx.doc_count(), 3u);
    CHECK_EQ(idx.avg_doc_len(), 10.0 / 3.0);
    CHECK_EQ(idx.doc_freq("the"), 2u);
    CHECK_EQ(idx.doc_freq("quick"), 2u);
    CHECK_EQ(idx.doc_freq("fox"), 1u);
    CHECK_EQ(idx.doc_freq("cat"), 0u);
    // d3: quick (df 2, tf 2) and dog (df 2, tf 1), dl 3:
    // norm = 1.5 * (0.25 + 0.75 * 0.9) = 1.3875, idf = ln(1.5 / 2.5 + 1) = ln 1.6,
    // score = ln 1.6 * 5 / 3.3875 + ln 1.6 * 2.5 / 2.3875
    CHECK(near(score(idx, d3, "quick dog"), 1.1858826912056002));
    // d1: the (df 2) and fox (df 1, idf ln(2.5 / 1.5 + 1) = ln 8/3), dl 4:
    // norm = 1.5 * (0.25 + 0.75 * 1.2) = 1.725, both tf 1
    CHECK(near(score(idx, d1, "the fox"), 1.331039341520607));
    // d2 holds dog only: quick adds nothing, and nothing goes negative
    CHECK(near(score(idx, d2, "quick dog"), 0.4921503971159535));
    CHECK_EQ(score(idx, d2, "quick fox"), 0.0);
}

TEST(bm25_zero_scores) {
    BM25Index idx = small_corpus();
    CHECK_EQ(score(idx, doc(9), "quick"), 0.0);  // never filed
    CHECK_EQ(score(idx, d1, "-- !! ..."), 0.0);   // no query token
    CHECK_EQ(score(idx, d1, ""), 0.0);
    CHECK_EQ(score(idx, d1, "zebra"), 0.0);  // no document holds it
    BM25Index empty;
    CHECK_EQ(score(empty, d1, "quick"), 0.0);
}

TEST(bm25_repeated_query_token_counts_twice) {
    BM25Index idx = small_corpus();
    const double once = score(idx, d1, "quick");
    CHECK(once > 0.0);
    CHECK_EQ(score(idx, d1, "quick quick"), 2.0 * once);
    CHECK_EQ(score(idx, d1, "Fast, Borrow-Checker!"), 0.0);
    idx.add_document(d4, "Fast, Borrow-Checker!");
    CHECK_EQ(score(idx, d4, "fast borrowchecker"), score(idx, d4, "fast") + score(idx, d4, "borrowchecker"));
}

TEST(bm25_replacing_a_document) {
    BM25Index idx;
    idx.add_document(d1, "red green blue");
    idx.add_document(d1, "yellow yellow");
    CHECK_EQ(idx.doc_count(), 1u);
    CHECK_EQ(idx.avg_doc_len(), 2.0);
    CHECK_EQ(idx.doc_freq("red"), 0u);
    CHECK_EQ(idx.doc_freq("yellow"), 1u);
    CHECK_EQ(score(idx, d1, "red"), 0.0);
    CHECK(score(idx, d1, "yellow") > 0.0);
    // same state as an index that only ever saw the second text
    BM25Index fresh;
    fresh.add_document(d1, "yellow yellow");
    CHECK(bit_equal(score(idx, d1, "yellow blue"), score(fresh, d1, "yellow blue")));

    // among other documents: the mean follows the new length
    idx.add_document(d2, "one two three four");
    idx.add_document(d1, "x");
    CHECK_EQ(idx.doc_count(), 2u);
    CHECK_EQ(idx.avg_doc_len(), 2.5);
    CHECK_EQ(idx.doc_freq("yellow"), 0u);
}

TEST(bm25_text_without_tokens_is_not_filed) {
    BM25Index idx;
    idx.add_document(d1, "!!! ---");
    CHECK(!idx.has_document(d1));
    CHECK_EQ(idx.doc_count(), 0u);
    idx.add_document(d1, "kept words");
    const double before = score(idx, d1, "kept");
    for (std::string_view empty : {"", "  \t", "-- !!", "\xff\xfe"}) {
        idx.add_document(d1, empty);
        CHECK(idx.has_document(d1));
        CHECK_EQ(idx.doc_count(), 1u);
        CHECK_EQ(idx.avg_doc_len(), 2.0);
        CHECK_EQ(score(idx, d1, "kept"), before);
    }
}

TEST(bm25_remove_and_clear) {
    BM25Index idx;
    idx.add_document(d1, "solo word");
    idx.remove_document(doc(9));  // nothing happens
    CHECK_EQ(idx.doc_count(), 1u);
    idx.remove_document(d1);
    CHECK_EQ(idx.doc_count(), 0u);
    CHECK_EQ(idx.avg_doc_len(), 0.0);
    CHECK_EQ(idx.doc_freq("solo"), 0u);
    CHECK(!idx.has_document(d1));
    CHECK_EQ(score(idx, d1, "solo"), 0.0);
    idx.add_document(d2, "one two three");  // the mean starts afresh
    CHECK_EQ(idx.avg_doc_len(), 3.0);

    BM25Index other = small_corpus();
    other.clear();
    CHECK_EQ(other.doc_count(), 0u);
    CHECK_EQ(other.avg_doc_len(), 0.0);
    CHECK_EQ(other.doc_freq("quick"), 0u);
    CHECK(!other.has_document(d1));
    CHECK_EQ(score(other, d1, "quick"), 0.0);
    other.add_document(d1, "quick");
    CHECK_EQ(other.doc_count(), 1u);
    CHECK_EQ(other.avg_doc_len(), 1.0);
}

TEST(bm25_prepared_query_scores_bit_equal) {
    BM25Index idx = small_corpus();
    idx.add_document(d4, "ΟΔΟΣ quick İstanbul the the the");
    for (std::string_view q : {"quick dog", "the the fox", "zebra quick", "", "ΟΔΟΣ, istanbul!", "quick quick"}) {
        BM25Index::PreparedQuery p = idx.prepare(q);
        CHECK(p.tokens == tokenize(q));
        BM25Index::PreparedQuery bare;
        bare.tokens = p.tokens;  // weights left to score()
        for (NodeKey id : {d1, d2, d3, d4, doc(9)}) CHECK(bit_equal(idx.score(id, bare), idx.score(id, p)));
    }
}

namespace {

// A plain rendering of the index's rules, with string-keyed maps and the sum
// of lengths taken afresh, to compare the index against.
struct ReferenceIndex {
    std::map<std::string, std::uint64_t> lengths;
    std::map<std::string, std::uint64_t> dfs;
    std::map<std::string, std::map<std::string, std::uint64_t>> tfs;
    double avg = 0.0;

    void add(const std::string& id, std::string_view text) {
        Tokens toks = tokenize(text);
        if (toks.empty()) return;
        remove(id);
        lengths[id] = toks.size();
        auto& m = tfs[id];
        for (const auto& t : toks) ++m[t];
        for (const auto& [t, n] : m) ++dfs[t];
        mean();
    }
    void remove(const std::string& id) {
        if (!lengths.count(id)) return;
        lengths.erase(id);
        for (const auto& [t, n] : tfs[id])
            if (--dfs[t] == 0) dfs.erase(t);
        tfs.erase(id);
        mean();
    }
    void mean() {
        std::uint64_t sum = 0;
        for (const auto& [id, n] : lengths) sum += n;
        avg = lengths.empty() ? 0.0 : static_cast<double>(sum) / static_cast<double>(lengths.size());
    }
    double score(const std::string& id, std::string_view query) const {
        Tokens toks = tokenize(query);
        if (!lengths.count(id) || toks.empty() || dfs.empty()) return 0.0;
        const double n = static_cast<double>(lengths.size());
        const double dl = static_cast<double>(lengths.at(id));
        const double norm = 1.5 * ((1.0 - 0.75) + 0.75 * (dl / avg));
        double sum = 0.0;
        for (const auto& t : toks) {
            auto df_it = dfs.find(t);
            if (df_it == dfs.end()) continue;
            const double df = static_cast<double>(df_it->second);
            double idf = std::log((n - df + 0.5) / (df + 0.5) + 1.0);
            if (idf < 0.0) idf = 0.0;
            const auto& m = tfs.at(id);
            auto tf_it = m.find(t);
            const double tf = tf_it == m.end() ? 0.0 : static_cast<double>(tf_it->second);
            sum += idf * (((1.5 + 1.0) * tf) / (norm + tf));
        }
        return sum;
    }
};

}  // namespace

TEST(bm25_matches_reference_over_random_edits) {
    // Ids and words from small pools, so documents are replaced often and
    // terms come and go (their numbers are reused).
    const std::vector<std::string> words = {"ant", "Bee", "cat", "dog", "eel", "ΟΔΟΣ", "fox", "gnu", "--", "٣"};
    std::mt19937 rng(7);
    BM25Index idx;
    ReferenceIndex ref;
    auto text_of = [&](std::size_t n) {
        std::string t;
        for (std::size_t k = 0; k < n; ++k) t += words[rng() % words.size()] + (rng() % 3 ? " " : ", ");
        return t;
    };
    int mismatches = 0;
    for (int step = 0; step < 3000; ++step) {
        const NodeKey id = doc(1 + static_cast<std::uint32_t>(rng() % 12));
        const auto op = rng() % 10;
        if (op == 0) {
            idx.remove_document(id);
            ref.remove(key_text(id));
        } else if (op == 1) {
            idx.add_document(id, "-- !!");  // no token: nothing changes
        } else {
            std::string t = text_of(1 + rng() % 8);
            idx.add_document(id, t);
            ref.add(key_text(id), t);
        }
        if (idx.doc_count() != ref.lengths.size() || !bit_equal(idx.avg_doc_len(), ref.avg)) ++mismatches;
        for (const auto& w : words) {
            Tokens wt = tokenize(w);
            if (!wt.empty()) {
                auto it = ref.dfs.find(wt[0]);
                if (idx.doc_freq(wt[0]) != (it == ref.dfs.end() ? 0u : it->second)) ++mismatches;
            }
        }
        const std::string query = text_of(1 + rng() % 4);
        const BM25Index::PreparedQuery prepared = idx.prepare(query);
        for (std::uint32_t k = 1; k <= 12; ++k) {
            const NodeKey other = doc(k);
            const double want = ref.score(key_text(other), query);
            if (!bit_equal(idx.score(other, prepared), want)) ++mismatches;
            if (idx.has_document(other) != (ref.lengths.count(key_text(other)) == 1)) ++mismatches;
        }
    }
    CHECK_EQ(mismatches, 0);
}

TEST(bm25_each_version_of_a_slot_files_a_document_of_its_own) {
    BM25Index idx;
    const NodeKey k{{5, 1}}, later{{5, 3}};
    idx.add_document(k, "alpha beta");
    CHECK(idx.has_document(k));
    CHECK(!idx.has_document(later));
    idx.add_document(doc(6), "alpha gamma");
    const BM25Index::PreparedQuery q = idx.prepare("alpha beta");
    CHECK(idx.score(k, q) > 0.0);
    CHECK_EQ(idx.score(later, q), 0.0);

    idx.add_document(k, "delta");  // replaces the document filed under the key
    CHECK_EQ(idx.doc_count(), 2u);
    CHECK_EQ(idx.doc_freq("beta"), 0u);
    CHECK_EQ(idx.doc_freq("delta"), 1u);
    idx.add_document(later, "delta");  // the slot's next version: another document
    CHECK_EQ(idx.doc_count(), 3u);
    idx.remove_document(k);
    CHECK(!idx.has_document(k));
    CHECK(idx.has_document(later));
    CHECK_EQ(idx.doc_freq("delta"), 1u);

    BM25Index copy = idx;  // copies stand alone
    copy.remove_document(doc(6));
    CHECK(idx.has_document(doc(6)));
    CHECK_EQ(idx.doc_freq("alpha"), 1u);
    CHECK_EQ(copy.doc_freq("alpha"), 0u);
}

TEST(bm25_terms_of_every_length) {
    // Terms up to 16 bytes are kept in the term table itself, longer ones
    // apart; a term may end the text (a short text, or a long one whose end
    // is read backwards) or stand well inside it.
    std::vector<std::string> terms;
    for (std::size_t n = 1; n <= 40; ++n) {
        std::string t;
        for (std::size_t i = 0; i < n; ++i) t.push_back(static_cast<char>('a' + (i * 7 + n) % 26));
        terms.push_back(t);
        terms.push_back(t.substr(0, n - 1) + "9");  // differs in the last byte only
    }
    // Three documents per term: its text at the end, in the middle, late.
    auto end = [](std::size_t i) { return doc(static_cast<std::uint32_t>(3 * i + 1)); };
    auto mid = [](std::size_t i) { return doc(static_cast<std::uint32_t>(3 * i + 2)); };
    auto late = [](std::size_t i) { return doc(static_cast<std::uint32_t>(3 * i + 3)); };
    BM25Index idx;
    for (std::size_t i = 0; i < terms.size(); ++i) {
        idx.add_document(end(i), "lead " + terms[i]);
        idx.add_document(mid(i), terms[i] + " " + std::string(40, 'z'));
        idx.add_document(late(i), std::string(30, 'y') + " " + terms[i]);
    }
    for (std::size_t i = 0; i < terms.size(); ++i) {
        CHECK_EQ(idx.doc_freq(terms[i]), 3u);
        CHECK(score(idx, end(i), terms[i]) > 0.0);
        CHECK(bit_equal(score(idx, end(i), terms[i]), score(idx, mid(i), terms[i])));
        CHECK_EQ(score(idx, end(i), terms[i] + "x"), 0.0);
    }
    CHECK_EQ(idx.doc_freq("lead"), terms.size());
    CHECK_EQ(idx.doc_freq(""), 0u);
    CHECK_EQ(idx.doc_freq(std::string_view("lead\0", 5)), 0u);
    CHECK_EQ(idx.doc_freq(std::string(40, 'z') + "z"), 0u);
    // tokens made in scratch space (upper case, non-ASCII) find the same terms
    idx.add_document(doc(1000), "LEAD " + std::string(20, 'Q') + " ÉTÉ");
    CHECK_EQ(idx.doc_freq("lead"), terms.size() + 1);
    CHECK_EQ(idx.doc_freq(std::string(20, 'q')), 1u);
    CHECK_EQ(idx.doc_freq("été"), 1u);
    for (std::size_t i = 0; i < terms.size(); ++i) {
        idx.remove_document(end(i));
        idx.remove_document(mid(i));
        idx.remove_document(late(i));
        CHECK_EQ(idx.doc_freq(terms[i]), 0u);
    }
    CHECK_EQ(idx.doc_freq("lead"), 1u);
}

TEST(bm25_matches_reference_with_many_terms_and_replacements) {
    // A larger vocabulary (the term table grows and unfiles terms), long
    // documents (sorted postings), and enough replacements that the posting
    // pool is compacted several times.
    std::mt19937 rng(23);
    std::vector<std::string> words;
    for (int i = 0; i < 1500; ++i) {
        std::string w;
        const std::size_t len = 1 + rng() % 22;
        for (std::size_t k = 0; k < len; ++k) w.push_back(static_cast<char>('a' + rng() % 26));
        words.push_back(w);
    }
    auto text_of = [&](std::size_t n, std::size_t spread) {
        std::string t;
        for (std::size_t k = 0; k < n; ++k) t += words[rng() % spread] + (rng() % 5 ? " " : " Ä ");
        return t;
    };
    // Node keys share slot numbers across versions (a slot reused after a
    // removal) and a few lie far past the others, some beyond any table.
    std::vector<NodeKey> keys;
    for (std::uint32_t slot = 0; slot < 150; ++slot)
        for (std::uint32_t version : {1u, 3u, 5u}) keys.push_back(NodeKey{{slot, version}});
    for (std::uint32_t slot : {5000000u, 5001024u, 4000000000u, 4000000001u, 4294967295u})
        keys.push_back(NodeKey{{slot, 1}});
    auto some_key = [&] { return keys[rng() % 8 == 0 ? keys.size() - 1 - rng() % 5 : rng() % (keys.size() - 5)]; };
    // A third of the documents go to 50 keys past the paged slots.
    auto far_key = [&] { return NodeKey{{(std::uint32_t{1} << 30) + static_cast<std::uint32_t>(rng() % 50), 1}}; };
    BM25Index idx;
    ReferenceIndex ref;
    int mismatches = 0;
    for (int step = 0; step < 6000; ++step) {
        const NodeKey id = step % 3 ? some_key() : far_key();
        if (rng() % 8 == 0) {
            idx.remove_document(id);
            ref.remove(key_text(id));
        } else {
            const std::size_t spread = rng() % 2 ? words.size() : 40;
            const std::string t = text_of(1 + rng() % (rng() % 4 ? 30 : 120), spread);
            idx.add_document(id, t);
            ref.add(key_text(id), t);
        }
        if (step % 500 != 499) continue;
        if (idx.doc_count() != ref.lengths.size() || !bit_equal(idx.avg_doc_len(), ref.avg)) ++mismatches;
        for (const NodeKey& k : keys)
            if (idx.has_document(k) != (ref.lengths.count(key_text(k)) == 1)) ++mismatches;
        for (const auto& w : words) {
            auto it = ref.dfs.find(w);
            if (idx.doc_freq(w) != (it == ref.dfs.end() ? 0u : it->second)) ++mismatches;
        }
        for (int q = 0; q < 5; ++q) {
            const std::string query = text_of(1 + rng() % 5, q % 2 ? 40 : words.size());
            const BM25Index::PreparedQuery prepared = idx.prepare(query);
            for (const auto& [text, len] : ref.lengths) {
                const double want = ref.score(text, query);
                if (!bit_equal(idx.score(*parse_key_text(text), prepared), want)) ++mismatches;
            }
        }
    }
    CHECK_EQ(mismatches, 0);
}
