#pragma once
// A hint that a large, freshly allocated block will be filled soon: 2 MB
// pages over its aligned middle turn hundreds of first-touch page faults
// into one each. Only a hint: a refusal, or a system without the call,
// changes nothing.

#include <cstddef>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace zelk_core {

inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

inline void ask_for_huge_pages(const void* data, std::size_t size) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t kHuge = kHugePageBytes;
    if (size < kHuge) return;
    const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kHuge - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)size;
#endif
}

}  // namespace zelk_core
