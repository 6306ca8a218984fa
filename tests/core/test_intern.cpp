// The interned-text table: ids are dense and stable, each text has one id
// however many threads offer it at once, and look-ups that take no lock see
// every text whose id they could have been handed.

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "check.hpp"
#include "property_map/intern.hpp"

using namespace zelk_core;

TEST(intern_gives_each_text_one_dense_id) {
    InternTable t;
    CHECK(!t.find("a").has_value());
    CHECK(t.intern("a") == std::optional<std::uint32_t>(0));
    CHECK(t.intern("") == std::optional<std::uint32_t>(1));  // the empty text is a text like any other
    CHECK(t.intern("a") == std::optional<std::uint32_t>(0));
    CHECK(t.find("") == std::optional<std::uint32_t>(1));
    CHECK(!t.find("b").has_value());
    CHECK_EQ(t.size(), 2u);
    CHECK(t.text(0) == "a" && t.view(1).empty());
    // too long: never interned, never found
    const std::string long_text(InternTable::kMaxTextBytes + 1, 'x');
    CHECK(!t.intern(long_text).has_value());
    CHECK(!t.find(long_text).has_value());
    CHECK(!t.has_room_for(long_text));
}

TEST(intern_stops_at_its_text_limit_and_keeps_what_it_holds) {
    InternTable t;
    for (std::uint32_t i = 0; i < InternTable::kMaxTexts; ++i) CHECK(t.intern("t" + std::to_string(i)) == std::optional(i));
    CHECK(!t.intern("one more").has_value());
    CHECK(!t.has_room_for("one more"));
    // a full table still finds every text it holds, by the id it gave
    int wrong = 0;
    for (std::uint32_t i = 0; i < InternTable::kMaxTexts; ++i) {
        const std::string s = "t" + std::to_string(i);
        if (t.find(s) != std::optional(i) || t.intern(s) != std::optional(i) || t.view(i) != s) ++wrong;
    }
    CHECK_EQ(wrong, 0);
}

TEST(intern_from_many_threads_agrees_on_every_id) {
    // Threads offer the same texts in different orders, and look each up
    // again straight away: every thread must see the same id for a text,
    // the ids must be 0..n-1, and each id's text must be the one offered.
    constexpr int kThreads = 4, kTexts = 3000;
    InternTable t;
    std::vector<std::vector<std::uint32_t>> seen(kThreads, std::vector<std::uint32_t>(kTexts));
    std::atomic<int> misses{0};
    std::vector<std::thread> threads;
    for (int th = 0; th < kThreads; ++th) {
        threads.emplace_back([&, th] {
            for (int k = 0; k < kTexts; ++k) {
                const int i = th % 2 ? kTexts - 1 - k : (k * 7 + th) % kTexts;
                const std::string s = "text-" + std::to_string(i);
                auto id = t.intern(s);
                auto again = t.find(s);
                if (!id || again != id || t.view(*id) != s || t.text(*id) != s) ++misses;
                seen[th][i] = id.value_or(~0u);
            }
        });
    }
    for (auto& th : threads) th.join();
    CHECK_EQ(misses.load(), 0);
    CHECK_EQ(t.size(), static_cast<std::uint32_t>(kTexts));
    std::vector<int> owners(kTexts, 0);
    int disagreements = 0;
    for (int i = 0; i < kTexts; ++i) {
        for (int th = 1; th < kThreads; ++th)
            if (seen[th][i] != seen[0][i]) ++disagreements;
        if (seen[0][i] < static_cast<std::uint32_t>(kTexts)) ++owners[seen[0][i]];
    }
    CHECK_EQ(disagreements, 0);
    for (int n : owners) CHECK_EQ(n, 1);  // every id names exactly one text
}
