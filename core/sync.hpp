// The locks the compiler checks (Mutex, SharedMutex and their holders),
// notification signals, a closable bounded queue, a cancellable sleep and
// thread names.
// Every wait takes a stop token and a deadline on an injectable steady clock.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <vector>

#include "core/clock.hpp"
#include "core/thread_annotations.hpp"

namespace qx {

// A lock the compiler's thread-safety analysis knows (core/thread_annotations.hpp):
// fields it guards are declared QX_GUARDED_BY it, and it is held through a
// MutexLock. std::mutex inside, which libstdc++ does not annotate.
class QX_CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() QX_ACQUIRE() { mu_.lock(); }
    void unlock() QX_RELEASE() { mu_.unlock(); }
    bool try_lock() QX_TRY_ACQUIRE(true) { return mu_.try_lock(); }
    // Where a lock is held by a handle the analysis does not follow (a
    // Guarded<> or StoreCell handle), says that it is held; checks nothing
    // at run time.
    void assert_held() const QX_ASSERT_CAPABILITY(this) {}

private:
    friend class MutexLock;
    std::mutex mu_;
};

// Holds a Mutex from its construction to its end; unlock() and lock() let
// go and take it again within the scope.
class QX_SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mu) QX_ACQUIRE(mu) : lock_(mu.mu_) {}
    ~MutexLock() QX_RELEASE() {}
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void lock() QX_ACQUIRE() { lock_.lock(); }
    void unlock() QX_RELEASE() { lock_.unlock(); }
    // For a condition variable's wait or a clock's (SteadyClock::wait_until),
    // which let go of the lock and take it again before they return: to the
    // analysis the lock stays held across them.
    std::unique_lock<std::mutex>& waitable() { return lock_; }

private:
    std::unique_lock<std::mutex> lock_;
};

// A lock with a shared side, for state read far more often than it is
// replaced: readers hold a ReaderLock, the writer a WriterLock.
class QX_CAPABILITY("mutex") SharedMutex {
public:
    SharedMutex() = default;
    SharedMutex(const SharedMutex&) = delete;
    SharedMutex& operator=(const SharedMutex&) = delete;

    void lock() QX_ACQUIRE() { mu_.lock(); }
    void unlock() QX_RELEASE() { mu_.unlock(); }
    void lock_shared() QX_ACQUIRE_SHARED() { mu_.lock_shared(); }
    void unlock_shared() QX_RELEASE_SHARED() { mu_.unlock_shared(); }

private:
    std::shared_mutex mu_;
};

class QX_SCOPED_CAPABILITY WriterLock {
public:
    explicit WriterLock(SharedMutex& mu) QX_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
    ~WriterLock() QX_RELEASE() { mu_.unlock(); }
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;

private:
    SharedMutex& mu_;
};

class QX_SCOPED_CAPABILITY ReaderLock {
public:
    explicit ReaderLock(SharedMutex& mu) QX_ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
    ~ReaderLock() QX_RELEASE() { mu_.unlock_shared(); }
    ReaderLock(const ReaderLock&) = delete;
    ReaderLock& operator=(const ReaderLock&) = delete;

private:
    SharedMutex& mu_;
};

// What lets one thread wait on several signals at once: every Notify or
// Latch it is attached to pokes it when signalled. A poke is remembered
// until the next wait, so a signal between a check and the wait is not lost.
// The waiter checks each signal itself after waking.
class Wakeup {
public:
    void poke();
    // True when poked since the last wait; false on deadline or stop.
    bool wait_until(std::stop_token stop, SteadyClock::time_point deadline,
                    const SteadyClock& clock = system_steady_clock());

private:
    Mutex mu_;
    std::condition_variable_any cv_;
    bool poked_ QX_GUARDED_BY(mu_) = false;
};

// A wake-up signal that remembers nothing beyond one pending permit:
// notify_one() wakes one waiter, or leaves a single permit for the next wait
// when nobody waits; notify_waiters() wakes everyone waiting now and leaves
// nothing behind.
class Notify {
public:
    void notify_one();
    void notify_waiters();
    // Takes a pending permit without waiting; false when none is pending.
    bool try_take();
    // While attached, every notification also pokes `w` (detach before `w` goes).
    void attach(Wakeup* w);
    void detach(Wakeup* w);

    // True when woken (or a permit was pending); false on deadline or stop.
    bool wait_until(std::stop_token stop, SteadyClock::time_point deadline,
                    const SteadyClock& clock = system_steady_clock());
    bool wait_for(std::stop_token stop, SteadyClock::duration d,
                  const SteadyClock& clock = system_steady_clock()) {
        return wait_until(stop, clock.now() + d, clock);
    }

private:
    Mutex mu_;
    std::condition_variable_any cv_;
    bool permit_ QX_GUARDED_BY(mu_) = false;
    uint64_t epoch_ QX_GUARDED_BY(mu_) = 0;
    std::vector<Wakeup*> wakeups_ QX_GUARDED_BY(mu_);
};

// A signal that, once raised, stays raised: every wait after it returns at once.
class Latch {
public:
    void raise();
    bool is_raised() const;
    // While attached, raising also pokes `w`; attaching to a raised latch
    // pokes it at once.
    void attach(Wakeup* w);
    void detach(Wakeup* w);
    // True when raised; false on deadline or stop.
    bool wait_until(std::stop_token stop, SteadyClock::time_point deadline,
                    const SteadyClock& clock = system_steady_clock());
    bool wait_for(std::stop_token stop, SteadyClock::duration d,
                  const SteadyClock& clock = system_steady_clock()) {
        return wait_until(stop, clock.now() + d, clock);
    }

private:
    mutable Mutex mu_;
    std::condition_variable_any cv_;
    bool raised_ QX_GUARDED_BY(mu_) = false;
    std::vector<Wakeup*> wakeups_ QX_GUARDED_BY(mu_);
};

// Names the calling thread in the system's thread lists (/proc/<pid>/task/*/comm,
// top -H); the system keeps the first 15 bytes.
void name_this_thread(const char* name);

// Sleeps until the deadline; false when a stop was requested first.
bool sleep_until(std::stop_token stop, SteadyClock::time_point deadline,
                 const SteadyClock& clock = system_steady_clock());
inline bool sleep_for(std::stop_token stop, SteadyClock::duration d,
                      const SteadyClock& clock = system_steady_clock()) {
    return sleep_until(stop, clock.now() + d, clock);
}

// A FIFO of at most `capacity` items that can be closed. After close(),
// pushes fail and pops drain what is left, then report the end.
template <typename T>
class BoundedQueue {
public:
    explicit BoundedQueue(size_t capacity) : capacity_(capacity ? capacity : 1) {}

    size_t capacity() const { return capacity_; }
    size_t size() const {
        MutexLock g(mu_);
        return items_.size();
    }
    bool closed() const {
        MutexLock g(mu_);
        return closed_;
    }

    // Adds without waiting; false when full or closed.
    bool try_push(T item) {
        {
            MutexLock g(mu_);
            if (closed_ || items_.size() >= capacity_) return false;
            items_.push_back(std::move(item));
        }
        readable_.notify_one();
        return true;
    }

    // Adds, dropping the oldest items to make room; returns how many were
    // dropped. False (nothing added) when closed.
    bool push_drop_oldest(T item, size_t* dropped = nullptr) {
        size_t n = 0;
        {
            MutexLock g(mu_);
            if (closed_) return false;
            while (items_.size() >= capacity_) {
                items_.pop_front();
                ++n;
            }
            items_.push_back(std::move(item));
        }
        if (dropped) *dropped = n;
        readable_.notify_one();
        return true;
    }

    // Adds, waiting for room until the deadline; false on deadline, stop or close.
    bool push_until(T item, std::stop_token stop, SteadyClock::time_point deadline,
                    const SteadyClock& clock = system_steady_clock()) {
        {
            MutexLock lk(mu_);
            bool room = clock.wait_until(writable_, lk.waitable(), stop, deadline,
                                         [&]() QX_REQUIRES(mu_) { return closed_ || items_.size() < capacity_; });
            if (!room || closed_) return false;
            items_.push_back(std::move(item));
        }
        readable_.notify_one();
        return true;
    }

    std::optional<T> try_pop() {
        std::optional<T> out;
        {
            MutexLock g(mu_);
            if (items_.empty()) return std::nullopt;
            out.emplace(std::move(items_.front()));
            items_.pop_front();
        }
        writable_.notify_one();
        return out;
    }

    // Takes the oldest item, waiting until the deadline; nothing on deadline,
    // stop, or when closed and empty.
    std::optional<T> pop_until(std::stop_token stop, SteadyClock::time_point deadline,
                               const SteadyClock& clock = system_steady_clock()) {
        std::optional<T> out;
        {
            MutexLock lk(mu_);
            clock.wait_until(readable_, lk.waitable(), stop, deadline,
                             [&]() QX_REQUIRES(mu_) { return closed_ || !items_.empty(); });
            if (items_.empty()) return std::nullopt;
            out.emplace(std::move(items_.front()));
            items_.pop_front();
        }
        writable_.notify_one();
        return out;
    }

    // Takes everything queued now.
    std::vector<T> drain() {
        std::vector<T> out;
        {
            MutexLock g(mu_);
            out.reserve(items_.size());
            for (auto& it : items_) out.push_back(std::move(it));
            items_.clear();
        }
        writable_.notify_all();
        return out;
    }

    void close() {
        {
            MutexLock g(mu_);
            closed_ = true;
        }
        readable_.notify_all();
        writable_.notify_all();
    }

private:
    mutable Mutex mu_;
    std::condition_variable_any readable_;
    std::condition_variable_any writable_;
    std::deque<T> items_ QX_GUARDED_BY(mu_);
    size_t capacity_;
    bool closed_ QX_GUARDED_BY(mu_) = false;
};

}  // namespace qx
