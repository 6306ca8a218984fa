#pragma once
// A reader-writer lock with a poisoned flag: a fatal error that unwinds while
// the lock is held for writing leaves the guarded state suspect, so every later
// acquisition fails instead of trusting it.

#include <atomic>
#include <exception>
#include <cstdint>
#include <stdexcept>

namespace zelk_ffi {

// Raised as PanicException at the boundary.
struct PanicError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

inline constexpr const char* kPoisonedMessage = "called `Result::unwrap()` on an `Err` value: PoisonError { .. }";

// Readers and writers share one atomic word: the writer bit, or the number of
// readers. Every call already holds the interpreter lock, so the lock is
// nearly always free and taking it must cost no more than an atomic exchange;
// a waiter (only possible from threads outside the interpreter) sleeps on the
// word.
class PoisonRwLock {
public:
    void lock_shared() {
        std::uint32_t s = state_.load(std::memory_order_relaxed);
        for (;;) {
            if (s & kWriter) {
                state_.wait(s, std::memory_order_relaxed);
                s = state_.load(std::memory_order_relaxed);
            } else if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed)) {
                break;
            }
        }
        if (poisoned_.load(std::memory_order_acquire)) {
            unlock_shared();
            throw PanicError(kPoisonedMessage);
        }
    }
    void unlock_shared() {
        if (state_.fetch_sub(1, std::memory_order_release) == 1) state_.notify_all();
    }
    void lock() {
        std::uint32_t s = 0;
        while (!state_.compare_exchange_weak(s, kWriter, std::memory_order_acquire, std::memory_order_relaxed)) {
            if (s != 0) state_.wait(s, std::memory_order_relaxed);
            s = 0;
        }
        if (poisoned_.load(std::memory_order_acquire)) {
            unlock();
            throw PanicError(kPoisonedMessage);
        }
    }
    void unlock() {
        state_.store(0, std::memory_order_release);
        state_.notify_all();
    }
    void poison() { poisoned_.store(true, std::memory_order_release); }
    bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }

private:
    static constexpr std::uint32_t kWriter = 0x80000000u;
    std::atomic<std::uint32_t> state_{0};
    std::atomic<bool> poisoned_{false};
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

// Poisons the lock when an exception unwinds through it. Expected refusals
// (ValueError and the like) are raised only after the hold is released.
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
        if (std::uncaught_exceptions() > exceptions_) lock_->poison();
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

}  // namespace zelk_ffi
