#pragma once
// The replicated property map carried by every node: property key -> value set,
// with a causal context. Only adds are issued by the system; the remove side is
// applied when it arrives through a snapshot.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "property_map/orswot.hpp"

namespace zelk_core {

struct Entry {
    VClock clock;
    Orswot val;
    bool operator==(const Entry&) const = default;
};

struct AddCtx {
    VClock clock;
    Dot dot;
};

struct ReadCtx {
    VClock add_clock;
    VClock rm_clock;
    std::optional<Orswot> val;
    // Consumes the context: the dot the next add of `actor` carries.
    AddCtx derive_add_ctx(Actor actor) &&;
};

struct MapOp {
    enum class Kind { Up, Rm };
    Kind kind = Kind::Up;
    Dot dot;                      // Up
    std::string key;              // Up
    OrswotOp op;                  // Up
    VClock clock;                 // Rm
    std::vector<std::string> keys;  // Rm, sorted and unique
};

class PropertyMap {
public:
    using Entries = std::vector<std::pair<std::string, Entry>>;  // ascending byte order of keys
    using Deferred = std::vector<std::pair<VClock, std::vector<std::string>>>;

    VClock clock;
    Entries entries;
    Deferred deferred;

    ReadCtx read_ctx() const { return ReadCtx{clock, clock, std::nullopt}; }
    ReadCtx get(std::string_view key) const;
    MapOp update(std::string key, const AddCtx& ctx,
                 const std::function<OrswotOp(const Orswot&, const AddCtx&)>& f) const;
    void apply(const MapOp& op);

    const Entry* find(std::string_view key) const;

    // Adds `value` under `key` with a fresh dot of `actor`.
    void write(std::string_view key, std::string_view value, Actor actor);
    // The value written last under `key` (highest dot counter, then the larger
    // bytes), or nothing when the key is absent or its set is empty.
    std::optional<std::string_view> read(std::string_view key) const;
    // Every value under `key`, oldest write first.
    std::vector<std::string_view> read_all(std::string_view key) const;

    bool operator==(const PropertyMap&) const = default;

private:
    void key_remove_step(const std::vector<std::string>& keys, const VClock& rm);
    void deferred_step();
};

// The add of one member, as the only set operation property writes make.
OrswotOp orswot_add(const AddCtx& ctx, std::string member);

// True when a is the more recent member of b under the deterministic read order.
bool member_newer(std::string_view a, const VClock& ca, std::string_view b, const VClock& cb);

}  // namespace zelk_core
