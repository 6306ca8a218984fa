#pragma once
// A reader-writer lock with a poisoned flag: a fatal error that unwinds while
// the lock is held for writing leaves the guarded state suspect, so every later
// acquisition fails instead of trusting it.

#include <atomic>
#include <exception>
#include <cstdint>
#include <stdexcept>

namespace zelk_core {

// A poisoned lock refused (the binding raises it as PanicException).
struct PanicError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

inline constexpr const char* kPoisonedMessage = "called `Result::unwrap()` on an `Err` value: PoisonError { .. }";

// Readers and writers share one word: the writer bit, or the number of
// readers. Callers serialise every acquisition and release themselves (the
// Python binding takes them only while holding the interpreter lock, which
// also orders memory), so the word changes by plain loads and stores: a
// locked instruction would cost more than the rest of a small call. Finding the word held when taking it
// can therefore only mean that the same thread re-entered; waiting would
// never end, so that is refused as a fatal error instead.
class PoisonRwLock {
public:
    void lock_shared() {
        std::uint32_t s = state_.load(std::memory_order_relaxed);
        if (s & kWriter) throw std::logic_error(kReentered);
        state_.store(s + 1, std::memory_order_relaxed);
        if (poisoned_.load(std::memory_order_relaxed)) {
            unlock_shared();
            throw PanicError(kPoisonedMessage);
        }
    }
    void unlock_shared() { state_.store(state_.load(std::memory_order_relaxed) - 1, std::memory_order_release); }
    void lock() {
        if (state_.load(std::memory_order_relaxed) != 0) throw std::logic_error(kReentered);
        state_.store(kWriter, std::memory_order_relaxed);
        if (poisoned_.load(std::memory_order_relaxed)) {
            unlock();
            throw PanicError(kPoisonedMessage);
        }
    }
    void unlock() { state_.store(0, std::memory_order_release); }
    void poison() { poisoned_.store(true, std::memory_order_release); }
    bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }

    // A write hold that an exception unwound is suspect until the exception
    // is known: every change is all-or-nothing, so a refusal or a failed
    // allocation leaves the state as it was and clears the mark, while any
    // other failure poisons the lock (see settle_unwound_writes).
    void mark_unwound() { unwound_ = true; }
    void settle(bool state_intact) {
        if (unwound_ && !state_intact) poison();
        unwound_ = false;
    }

private:
    static constexpr std::uint32_t kWriter = 0x80000000u;
    static constexpr const char* kReentered = "graph lock taken again by the thread that holds it";
    std::atomic<std::uint32_t> state_{0};
    std::atomic<bool> poisoned_{false};
    bool unwound_ = false;  // changed only under the interpreter lock
};

template <class T>
class ReadGuard {
public:
    ReadGuard(PoisonRwLock& lock, const T& value) : lock_(&lock), value_(&value) { lock_->lock_shared(); }
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;
    ~ReadGuard() { release(); }
    void release() {
        if (lock_) lock_->unlock_shared();
        lock_ = nullptr;
    }
    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_; }

private:
    PoisonRwLock* lock_;
    const T* value_;
};

// Marks the lock when an exception unwinds through the hold; the frame that
// catches the exception decides whether that poisons it (settle()).
template <class T>
class WriteGuard {
public:
    WriteGuard(PoisonRwLock& lock, T& value)
        : lock_(&lock), value_(&value), exceptions_(std::uncaught_exceptions()) {
        lock_->lock();
    }
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;
    ~WriteGuard() { release(); }
    void release() {
        if (!lock_) return;
        if (std::uncaught_exceptions() > exceptions_) lock_->mark_unwound();
        lock_->unlock();
        lock_ = nullptr;
    }
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

private:
    PoisonRwLock* lock_;
    T* value_;
    int exceptions_;
};

}  // namespace zelk_core
