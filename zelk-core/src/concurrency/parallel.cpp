#include "concurrency/parallel.hpp"

#include <sched.h>

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace zelk_core {

namespace {

// The cores this process may run on (its affinity mask), which may be fewer
// than the machine's.
std::size_t usable_cores() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<std::size_t>(count);
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

std::size_t threads_setting(const char* text, std::size_t cores) {
    if (text) {
        const std::string_view v(text);
        std::size_t t = 0;
        const auto r = std::from_chars(v.data(), v.data() + v.size(), t);
        if (r.ec == std::errc() && r.ptr == v.data() + v.size() && t > 0) return std::min(t, kMaxScanThreads);
    }
    return std::clamp<std::size_t>(cores, 1, kMaxScanThreads);
}

std::size_t scan_threads() {
    static const std::size_t threads = threads_setting(std::getenv("ZELK_THREADS"), usable_cores());
    return threads;
}

}  // namespace zelk_core
