#include "persistence/snapshot_common.hpp"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "json/keyed_pairs.hpp"

namespace zelk_core {

bool valid_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        // Runs of ASCII are the common case: eight bytes at a time.
        while (end - p >= 8) {
            std::uint64_t chunk;
            std::memcpy(&chunk, p, 8);
            if (chunk & 0x8080808080808080ull) break;
            p += 8;
        }
        if (p >= end) break;
        unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        std::size_t len;
        unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;        // overlong
            else if (c == 0xED) hi = 0x9F;   // surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;        // overlong
            else if (c == 0xF4) hi = 0x8F;   // above U+10FFFF
        } else {
            return false;
        }
        if (static_cast<std::size_t>(end - p) < len) return false;
        if (p[1] < lo || p[1] > hi) return false;
        for (std::size_t i = 2; i < len; ++i)
            if ((p[i] & 0xC0) != 0x80) return false;
        p += len;
    }
    return true;
}

VClock clock_from_pairs(std::vector<VClock::Pair> pairs) {
    bool canonical = true;
    for (std::size_t i = 0; i < pairs.size() && canonical; ++i)
        canonical = pairs[i].second != 0 && (i == 0 || pairs[i - 1].first < pairs[i].first);
    if (!canonical) {
        std::erase_if(pairs, [](const VClock::Pair& p) { return p.second == 0; });
        std::sort(pairs.begin(), pairs.end());
        // Sorted by actor, then counter: the last pair of each actor holds its highest counter.
        std::vector<VClock::Pair> kept;
        kept.reserve(pairs.size());
        for (const auto& p : pairs) {
            if (!kept.empty() && kept.back().first == p.first)
                kept.back().second = p.second;
            else
                kept.push_back(p);
        }
        pairs.swap(kept);
    }
    VClock c;
    c.set_dots(std::move(pairs));
    return c;
}

namespace {

// Drops every element whose key is repeated later in `v`, keeping the order of
// the rest. Small inputs are checked pairwise; larger ones through a stable
// sort of positions, so hostile inputs stay O(n log n).
template <class Vec, class KeyOf>
void keep_last_of_each_key(Vec& v, KeyOf key_of) {
    const std::size_t n = v.size();
    if (n < 2) return;
    std::vector<char> drop(n, 0);
    bool any = false;
    if (n <= 8) {
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = i + 1; j < n; ++j)
                if (key_of(v[i]) == key_of(v[j])) {
                    drop[i] = 1;
                    any = true;
                    break;
                }
    } else {
        std::vector<std::size_t> order(n);
        std::iota(order.begin(), order.end(), std::size_t{0});
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return key_of(v[a]) < key_of(v[b]); });
        for (std::size_t i = 0; i + 1 < n; ++i)
            if (key_of(v[order[i]]) == key_of(v[order[i + 1]])) {
                drop[order[i]] = 1;  // a later position of the same key follows in the stable order
                any = true;
            }
    }
    if (!any) return;
    std::size_t out = 0;
    for (std::size_t i = 0; i < n; ++i)
        if (!drop[i]) {
            if (out != i) v[out] = std::move(v[i]);
            ++out;
        }
    v.erase(v.begin() + static_cast<std::ptrdiff_t>(out), v.end());
}

}  // namespace

void dedupe_members(Orswot::Entries& entries) {
    keep_last_of_each_key(entries, [](const auto& e) -> const std::string& { return e.first; });
}

void normalise_entries(PropertyMap::Entries& entries) { sort_by_key_keeping_last(entries); }

void normalise_deferred(std::vector<std::pair<VClock, std::vector<std::string>>>& deferred) {
    for (auto& slot : deferred) {
        auto& names = slot.second;
        if (!std::is_sorted(names.begin(), names.end()) ||
            std::adjacent_find(names.begin(), names.end()) != names.end()) {
            std::sort(names.begin(), names.end());
            names.erase(std::unique(names.begin(), names.end()), names.end());
        }
    }
    keep_last_of_each_key(deferred, [](const auto& d) -> const std::vector<VClock::Pair>& { return d.first.dots(); });
}

}  // namespace zelk_core
