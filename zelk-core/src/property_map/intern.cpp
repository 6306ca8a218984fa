#include "property_map/intern.hpp"

namespace zelk_core {

std::optional<std::uint32_t> InternTable::intern(std::string_view text) {
    if (text.size() > kMaxTextBytes) return std::nullopt;
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = ids_.find(text); it != ids_.end()) return it->second;
    if (count_ == kMaxTexts || bytes_ + text.size() > kMaxTotalBytes) return std::nullopt;
    // Interned texts live as long as the process: ids and views of them are
    // handed out freely.
    const std::string* s = new std::string(text);
    std::uint32_t id = count_++;
    bytes_ += text.size();
    slots_[id].store(s, std::memory_order_release);
    ids_.emplace(std::string_view(*s), id);
    return id;
}

std::optional<std::uint32_t> InternTable::find(std::string_view text) const {
    if (text.size() > kMaxTextBytes) return std::nullopt;
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = ids_.find(text); it != ids_.end()) return it->second;
    return std::nullopt;
}

// Created on first use and never destroyed, so that nodes destroyed during
// process exit can still resolve their ids.
InternTable& property_texts() {
    static InternTable* t = new InternTable;
    return *t;
}

InternTable& workspace_texts() {
    static InternTable* t = new InternTable;
    return *t;
}

}  // namespace zelk_core
