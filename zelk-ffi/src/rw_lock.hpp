#pragma once
// A reader-writer lock with a poisoned flag: a fatal error that unwinds while
// the lock is held for writing leaves the guarded state suspect, so every later
// acquisition fails instead of trusting it.

#include <atomic>
#include <exception>
#include <shared_mutex>
#include <stdexcept>

namespace zelk_ffi {

// Raised as PanicException at the boundary.
struct PanicError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

inline constexpr const char* kPoisonedMessage = "called `Result::unwrap()` on an `Err` value: PoisonError { .. }";

class PoisonRwLock {
public:
    void lock_shared() {
        mutex_.lock_shared();
        if (poisoned_.load(std::memory_order_acquire)) {
            mutex_.unlock_shared();
            throw PanicError(kPoisonedMessage);
        }
    }
    void unlock_shared() { mutex_.unlock_shared(); }
    void lock() {
        mutex_.lock();
        if (poisoned_.load(std::memory_order_acquire)) {
            mutex_.unlock();
            throw PanicError(kPoisonedMessage);
        }
    }
    void unlock() { mutex_.unlock(); }
    void poison() { poisoned_.store(true, std::memory_order_release); }
    bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }

private:
    std::shared_mutex mutex_;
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
