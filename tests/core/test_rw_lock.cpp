#include <stdexcept>

#include "check.hpp"
#include "poison_rw_lock.hpp"

using zelk_core::PanicError;
using zelk_core::PoisonRwLock;
using zelk_core::ReadGuard;
using zelk_core::WriteGuard;

namespace {
bool acquire_panics(PoisonRwLock& lock, bool write) {
    int value = 0;
    try {
        if (write) {
            WriteGuard<int> g(lock, value);
        } else {
            ReadGuard<int> g(lock, value);
        }
    } catch (const PanicError& e) {
        return std::string(e.what()) == zelk_core::kPoisonedMessage;
    }
    return false;
}
}  // namespace

TEST(failure_under_read_hold_leaves_no_mark) {
    PoisonRwLock lock;
    int value = 0;
    try {
        ReadGuard<int> g(lock, value);
        throw std::runtime_error("reader failed");
    } catch (const std::runtime_error&) {
    }
    CHECK(!lock.poisoned());
    CHECK(!acquire_panics(lock, true));
}

// A write hold unwound by an exception is settled by the frame that catches
// it: a clean failure (nothing changed) leaves the lock usable, any other
// poisons it for good.
TEST(failure_under_write_hold_poisons_only_when_settled_as_broken) {
    for (bool intact : {true, false}) {
        PoisonRwLock lock;
        int value = 0;
        try {
            WriteGuard<int> g(lock, value);
            throw std::runtime_error("writer failed");
        } catch (const std::runtime_error&) {
            lock.settle(intact);
        }
        CHECK(lock.poisoned() == !intact);
        CHECK(acquire_panics(lock, false) == !intact);
        CHECK(acquire_panics(lock, true) == !intact);
        // The lock itself was released: the refusals above did not deadlock.
        lock.settle(false);  // nothing unwound since: settling again changes nothing
        CHECK(lock.poisoned() == !intact);
    }
}

TEST(released_write_guard_does_not_poison) {
    PoisonRwLock lock;
    int value = 0;
    try {
        WriteGuard<int> g(lock, value);
        g.release();
        throw std::runtime_error("refusal after release");
    } catch (const std::runtime_error&) {
    }
    CHECK(!lock.poisoned());
}

// Taking the lock as `Guard` is refused as a re-entry.
template <class Guard>
bool reentry_refused(PoisonRwLock& lock) {
    int value = 0;
    try {
        Guard g(lock, value);
    } catch (const std::logic_error&) {
        return true;
    }
    return false;
}

TEST(readers_share_and_a_writer_inside_a_hold_is_refused) {
    PoisonRwLock lock;
    int value = 0;
    {
        ReadGuard<int> a(lock, value);
        ReadGuard<int> b(lock, value);  // readers share the lock
        CHECK(reentry_refused<WriteGuard<int>>(lock));
    }
    {
        WriteGuard<int> w(lock, value);
        CHECK(reentry_refused<ReadGuard<int>>(lock));
        CHECK(reentry_refused<WriteGuard<int>>(lock));
    }
    // Every hold above was released, and none of the refusals poisoned it.
    CHECK(!lock.poisoned());
    CHECK(!acquire_panics(lock, true));
}
