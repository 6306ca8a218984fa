#pragma once
// Replaces the global allocation functions with ones that can be told to
// fail: set `allocations_before_failure` to n and the n-th allocation from
// then on throws std::bad_alloc (once; the count then goes back to -1).
// Include it in exactly one source file of a program.

#include <cstddef>
#include <cstdlib>
#include <new>

namespace zelk_test {
// Allocations left before the one that fails; negative: none fails.
inline long allocations_before_failure = -1;
}  // namespace zelk_test

void* operator new(std::size_t size) {
    long& left = zelk_test::allocations_before_failure;
    if (left == 0) {
        left = -1;
        throw std::bad_alloc();
    }
    if (left > 0) --left;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
// Every form that pairs with the plain deletes below, so that no block is
// allocated by one allocator and freed by another.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return operator new(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
// Kept out of line: GCC, seeing a block from a new-expression reach free()
// through an inlined delete, would take the pair for a mismatch.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
