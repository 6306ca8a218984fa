#pragma once
// Work split over the cores inside one call: threads are started and joined
// within the call, and each part of the work is done whole by one thread, so
// a split result is the one a single thread makes.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>

namespace zelk_core {

inline constexpr std::size_t kMaxScanThreads = 64;

// The threads a call may use: ZELK_THREADS when it is set to a positive
// number, else the cores this process may run on; read once, at most
// kMaxScanThreads.
std::size_t scan_threads();
// What scan_threads() makes of the variable's text (null when unset) on a
// process with `cores` cores: a decimal number above 0 as it is (at most
// kMaxScanThreads); anything else is ignored.
std::size_t threads_setting(const char* text, std::size_t cores);

// How many parts `items` items make when a part should hold at least
// `min_per_part` of them (so that it is worth starting a thread for), at most
// `threads`; at least 1.
inline std::size_t part_count(std::size_t items, std::size_t min_per_part, std::size_t threads) {
    return std::max<std::size_t>(1, std::min({threads, items / min_per_part, kMaxScanThreads}));
}

// How many items a chunk of run_chunks holds when `items` items are shared
// out as part_count allows: at most `max_per_chunk`, few enough that every
// thread gets a chunk (8,200 items on 2 threads make two chunks of 4,100, not
// one of 8,192 and one of 8), and a multiple of `granule`. All of them (one
// chunk, at least 1) when the work is not worth splitting.
inline std::size_t chunk_size(std::size_t items, std::size_t min_per_part, std::size_t threads,
                              std::size_t max_per_chunk, std::size_t granule = 1) {
    const std::size_t parts = part_count(items, min_per_part, threads);
    if (parts == 1) return std::max<std::size_t>(items, 1);
    const std::size_t size = std::min(max_per_chunk, (items + parts - 1) / parts);
    return (size + granule - 1) / granule * granule;
}

// Calls f(p) for p = 0 .. parts - 1, part 0 in the calling thread and each
// other in a thread of its own, and returns once all have ended. A part whose
// thread cannot be started runs in the calling thread instead. An exception
// thrown by a part is rethrown here (the lowest part's) after every part has
// ended.
template <class F>
void run_parts(std::size_t parts, F&& f) {
    parts = std::clamp<std::size_t>(parts, 1, kMaxScanThreads);
    if (parts == 1) return f(std::size_t{0});
    std::array<std::exception_ptr, kMaxScanThreads> errors;
    auto guarded = [&](std::size_t p) noexcept {
        try {
            f(p);
        } catch (...) {
            errors[p] = std::current_exception();
        }
    };
    std::array<std::thread, kMaxScanThreads> helpers;
    std::size_t started = 1;
    try {
        for (; started < parts; ++started) helpers[started] = std::thread(guarded, started);
    } catch (...) {
        // No more threads now (std::system_error, or no memory for one).
    }
    for (std::size_t p = started; p < parts; ++p) guarded(p);
    guarded(0);
    for (std::size_t p = 1; p < started; ++p) helpers[p].join();
    for (std::size_t p = 0; p < parts; ++p)
        if (errors[p]) std::rethrow_exception(errors[p]);
}

// Calls f(c) for c = 0 .. chunks - 1 on at most `threads` threads, the
// calling one included. Each thread takes the next chunk nobody has taken
// yet, so a thread that shares its core with other work (another process, or
// a library's worker spinning on after its own call) takes fewer chunks
// instead of holding the call up with a fixed half of the work. Each chunk is
// done whole by one thread. Once a chunk has thrown no further chunk is
// taken, and after every thread has ended the exception of the lowest chunk
// that threw is rethrown.
template <class F>
void run_chunks(std::size_t chunks, std::size_t threads, F&& f) {
    if (chunks == 0) return;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex error_mutex;
    std::exception_ptr error;
    std::size_t error_chunk = chunks;
    run_parts(std::min(std::max<std::size_t>(threads, 1), chunks), [&](std::size_t) {
        while (!failed.load(std::memory_order_relaxed)) {
            const std::size_t c = next.fetch_add(1, std::memory_order_relaxed);
            if (c >= chunks) return;
            try {
                f(c);
            } catch (...) {
                std::lock_guard lock(error_mutex);
                if (c < error_chunk) {
                    error_chunk = c;
                    error = std::current_exception();
                }
                failed.store(true, std::memory_order_relaxed);
            }
        }
    });
    if (error) std::rethrow_exception(error);
}

// Calls f(from, to) for consecutive ranges that cover 0 .. items - 1, of
// chunk_size(items, min_per_part, threads, max_per_chunk, granule) items each,
// shared out by run_chunks; once, for all of them, in the calling thread when
// the work is not worth splitting.
template <class F>
void run_ranges(std::size_t items, std::size_t min_per_part, std::size_t threads, std::size_t max_per_chunk,
                std::size_t granule, F&& f) {
    const std::size_t chunk = chunk_size(items, min_per_part, threads, max_per_chunk, granule);
    if (chunk >= items) return f(std::size_t{0}, items);
    run_chunks((items + chunk - 1) / chunk, threads, [&](std::size_t c) {
        const std::size_t from = c * chunk;
        f(from, std::min(items, from + chunk));
    });
}

}  // namespace zelk_core
