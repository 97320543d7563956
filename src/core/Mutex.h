#pragma once

#include <mutex>

// A lock that its owner thread may take again while holding it. Taken only through ScopedLock.
class Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void Enter() { mutex.lock(); }
    void Leave() { mutex.unlock(); }

private:
    std::recursive_mutex mutex;
};

// Holds `T` entered for its own lifetime, so the lock is also released when an exception
// passes.
template <class T>
class ScopedLock {
public:
    explicit ScopedLock(T& lock)
        : lock(lock)
    {
        lock.Enter();
    }
    ~ScopedLock() { lock.Leave(); }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

private:
    T& lock;
};
