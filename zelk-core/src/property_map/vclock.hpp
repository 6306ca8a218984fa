#pragma once
// Version vectors: the causal clocks of the replicated property map.

#include <cstdint>
#include <utility>
#include <vector>

namespace zelk_core {

using Actor = std::uint64_t;
using Counter = std::uint64_t;

struct Dot {
    Actor actor = 0;
    Counter counter = 0;
    bool operator==(const Dot&) const = default;
};

enum class ClockOrder { Equal, Greater, Less, Concurrent };

// Actor -> counter, kept sorted by actor. Nearly every clock holds one or two
// actors, so a sorted vector beats a tree in both size and speed.
class VClock {
public:
    using Pair = std::pair<Actor, Counter>;

    VClock() = default;
    explicit VClock(Dot d) { if (d.counter != 0) dots_.push_back({d.actor, d.counter}); }

    Counter get(Actor actor) const;
    // Raises the actor's counter to the dot's; never lowers it.
    void apply(Dot d);
    // The next dot of `actor`; the clock itself is unchanged.
    Dot inc(Actor actor) const { return Dot{actor, get(actor) + 1}; }
    ClockOrder compare(const VClock& other) const;
    // Drops every actor whose counter `other` has seen.
    void reset_remove(const VClock& other);
    bool empty() const { return dots_.empty(); }
    // Largest counter of any actor: how recent the latest write witnessed here is.
    Counter max_counter() const;

    const std::vector<Pair>& dots() const { return dots_; }
    // Used by decoders: pairs must arrive sorted by actor, counters non-zero.
    void set_dots(std::vector<Pair> dots) { dots_ = std::move(dots); }

    bool operator==(const VClock&) const = default;

private:
    std::vector<Pair> dots_;
};

}  // namespace zelk_core
