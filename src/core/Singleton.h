#pragma once

#include <atomic>

// One process-wide instance of T, created on first use and deleted on Release().
// T befriends CSingleton<T> and keeps its constructor and destructor private.
template <class T>
class CSingleton {
public:
    // The instance, created with new on the first call (also the first after a Release()).
    // Safe to call from several threads: if two race to create it, one copy is kept.
    static T* Instance()
    {
        T* current = instance.load(std::memory_order_acquire);
        if (current)
            return current;
        T* created = new T();
        if (instance.compare_exchange_strong(current, created, std::memory_order_acq_rel))
            return created;
        delete created; // another thread won; `current` now holds its instance
        return current;
    }

    // The instance if there is one, without making one (for those who only let go of it).
    static T* InstanceIfAny() { return instance.load(std::memory_order_acquire); }

    // Deletes the instance if there is one. Nobody may still be using it.
    static void Release() { delete instance.exchange(nullptr, std::memory_order_acq_rel); }

protected:
    CSingleton() = default;
    virtual ~CSingleton() = default;

private:
    static inline std::atomic<T*> instance{nullptr};
};
