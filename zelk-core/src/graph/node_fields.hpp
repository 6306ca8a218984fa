#pragma once
// Small, pointer-sized node fields with the interface of the optionals they
// stand for: a node is one of millions, and these fields are mostly empty or
// repeated.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "property_map/intern.hpp"

namespace zelk_core {

// An optional text, interned in workspace_texts() when there is room (names
// repeat across nodes), else owned.
class OptionalName {
public:
    OptionalName() = default;
    OptionalName(const OptionalName& o) { assign_from(o); }
    OptionalName(OptionalName&& o) noexcept : bits_(o.bits_) { o.bits_ = 0; }
    OptionalName& operator=(const OptionalName& o) {
        if (this != &o) {
            reset();
            assign_from(o);
        }
        return *this;
    }
    OptionalName& operator=(OptionalName&& o) noexcept {
        if (this != &o) {
            reset();
            bits_ = o.bits_;
            o.bits_ = 0;
        }
        return *this;
    }
    OptionalName& operator=(std::string_view text) {
        emplace(text);
        return *this;
    }
    OptionalName& operator=(const std::string& text) { return *this = std::string_view(text); }
    OptionalName& operator=(const char* text) { return *this = std::string_view(text); }
    ~OptionalName() { reset(); }

    void emplace(std::string_view text) {
        const std::string* s;
        std::uintptr_t owned = 0;
        if (auto id = workspace_texts().intern(text)) {
            s = &workspace_texts().text(*id);
        } else {
            s = new std::string(text);
            owned = kOwned;
        }
        reset();
        bits_ = reinterpret_cast<std::uintptr_t>(s) | owned;
    }
    void reset() noexcept {
        if (bits_ & kOwned) delete ptr();
        bits_ = 0;
    }

    bool has_value() const { return bits_ != 0; }
    explicit operator bool() const { return bits_ != 0; }
    const std::string& operator*() const { return *ptr(); }
    const std::string* operator->() const { return ptr(); }

    bool operator==(const OptionalName& o) const {
        return has_value() == o.has_value() && (!has_value() || *ptr() == *o.ptr());
    }

private:
    static constexpr std::uintptr_t kOwned = 1;
    const std::string* ptr() const { return reinterpret_cast<const std::string*>(bits_ & ~kOwned); }
    void assign_from(const OptionalName& o) {
        if (o.bits_ & kOwned)
            bits_ = reinterpret_cast<std::uintptr_t>(new std::string(*o.ptr())) | kOwned;
        else
            bits_ = o.bits_;
    }

    std::uintptr_t bits_ = 0;  // null, or the text's address with the low bit set when owned
};

// An optional pair of floats, kept out of line: it is rarely present.
class OptionalPoint {
public:
    using Value = std::array<float, 2>;

    OptionalPoint() = default;
    OptionalPoint(const OptionalPoint& o) : p_(o.p_ ? std::make_unique<Value>(*o.p_) : nullptr) {}
    OptionalPoint(OptionalPoint&&) noexcept = default;
    OptionalPoint& operator=(const OptionalPoint& o) {
        if (this != &o) p_ = o.p_ ? std::make_unique<Value>(*o.p_) : nullptr;
        return *this;
    }
    OptionalPoint& operator=(OptionalPoint&&) noexcept = default;
    OptionalPoint& operator=(const Value& v) {
        p_ = std::make_unique<Value>(v);
        return *this;
    }

    bool has_value() const { return p_ != nullptr; }
    explicit operator bool() const { return p_ != nullptr; }
    const Value& operator*() const { return *p_; }
    const Value* operator->() const { return p_.get(); }
    void reset() { p_.reset(); }

    // Compared by value, bit patterns aside, as std::optional<std::array> compares.
    bool operator==(const OptionalPoint& o) const {
        return has_value() == o.has_value() && (!p_ || *p_ == *o.p_);
    }

private:
    std::unique_ptr<Value> p_;
};

}  // namespace zelk_core
