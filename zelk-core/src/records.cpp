/*
 * Reads the wall clock as unsigned milliseconds or nanoseconds and builds record nodes by writing
 * their properties with actor kRecordActor.
 */
#include "records.hpp"

#include <ctime>

namespace zelk_core {

namespace {
timespec wall_clock() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // A negative second count would wrap when cast to unsigned.
    if (ts.tv_sec < 0) throw FatalError("system clock is set before the Unix epoch");
    return ts;
}
}  // namespace

std::uint64_t now_millis() {
    timespec ts = wall_clock();
    // For tv_sec 2 and tv_nsec 5000000 this gives 2005.
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

std::uint64_t now_nanos() {
    timespec ts = wall_clock();
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

Node build_record(Node base, std::span<const PropertyWrite> props) {
    // One-pass build only when the map's clock is empty and at most 8 writes fit the local buffer.
    if (base.properties.clock_size() == 0 && props.size() <= 8) {
        // an empty map: built in one go, the same as writing one by one
        CompactMap::Write writes[8];
        std::size_t n = 0;
        for (const auto& p : props) writes[n++] = CompactMap::Write{p.key, p.value};
        base.properties = CompactMap::from_writes(kRecordActor, std::span<const CompactMap::Write>(writes, n));
    } else {
        // Otherwise each write goes through the map in order.
        for (const auto& p : props) base.properties.write(p.key, p.value, kRecordActor);
    }
    return base;
}

}  // namespace zelk_core
