#pragma once
// Key/value lists read from text (JSON objects, snapshot maps) may list keys
// in any order and repeat them; both readers keep them in ascending byte
// order of key, one entry per key, and a repeated key keeps the value given
// last, as a JSON object read into a map would.

#include <algorithm>
#include <utility>
#include <vector>

namespace zelk_core {

template <class K, class V>
void sort_by_key_keeping_last(std::vector<std::pair<K, V>>& pairs) {
    bool ascending = true;
    for (std::size_t i = 1; i < pairs.size() && ascending; ++i) ascending = pairs[i - 1].first < pairs[i].first;
    if (ascending) return;  // sorted and without repeats already
    // A stable sort keeps repeated keys in the order given, so the last one wins.
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::pair<K, V>> kept;
    kept.reserve(pairs.size());
    for (auto& p : pairs) {
        if (!kept.empty() && kept.back().first == p.first)
            kept.back().second = std::move(p.second);
        else
            kept.push_back(std::move(p));
    }
    pairs.swap(kept);
}

}  // namespace zelk_core
