#pragma once
// Observed-remove set without tombstones: the value set of one property key.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "property_map/vclock.hpp"

namespace zelk_core {

struct OrswotOp {
    enum class Kind { Add, Rm };
    Kind kind = Kind::Add;
    Dot dot;                           // Add
    VClock clock;                      // Rm
    std::vector<std::string> members;  // in list order
};

class Orswot {
public:
    // member -> the clock of the dots that added it. Members are few (one in
    // the usual case), so a vector in insertion order is both compact and fast;
    // the order carries no meaning.
    using Entries = std::vector<std::pair<std::string, VClock>>;
    // remove clock -> members removed under it, waiting for the adds they saw.
    using Deferred = std::vector<std::pair<VClock, std::vector<std::string>>>;

    VClock clock;
    Entries entries;
    Deferred deferred;

    void apply(const OrswotOp& op);
    // Forgets every dot `rm` has seen, at every level of the set.
    void reset_remove(const VClock& rm);

    const VClock* find(std::string_view member) const;
    bool operator==(const Orswot&) const = default;

private:
    void remove_step(const std::vector<std::string>& members, const VClock& rm);
    void deferred_step();
};

// Adds `member` under `set` deferred[rm], creating that slot when missing.
void add_deferred(Orswot::Deferred& deferred, const VClock& rm, const std::vector<std::string>& members);

}  // namespace zelk_core
