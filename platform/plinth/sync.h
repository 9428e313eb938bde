// Locks and conditions as framework objects, and the object bases that carry them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/plinth/object.h"

namespace Plinth::System {

class Mutex : public ObjectImpl {
  public:
    void Lock() { mutex.lock(); }
    void Unlock() { mutex.unlock(); }
    std::mutex& Native() { return mutex; }

  private:
    std::mutex mutex;
};

class Condition : public ObjectImpl {
  public:
    // Waits with the mutex held (it is released while waiting and held again on return).
    void Wait(Mutex& mutex);
    // Returns false when the time-out (microseconds) passed without a signal.
    bool TimedWait(Mutex& mutex, int64_t timeoutUs);
    void Signal() { condition.notify_one(); }
    void Broadcast() { condition.notify_all(); }

  private:
    std::condition_variable condition;
};

// A reference-counted object with one lock.
class LockableObjectImpl : public ObjectImpl {
  public:
    LockableObjectImpl();
    void Lock() const { mutex->Lock(); }
    void Unlock() const { mutex->Unlock(); }

  protected:
    Mutex& GetMutex() const { return *mutex; }

  private:
    Ref<Mutex> mutex;
};

// A lockable object with a condition that waiters can block on.
class WaitableObjectImpl : public LockableObjectImpl {
  public:
    WaitableObjectImpl();
    void Wait() const { condition->Wait(GetMutex()); }
    bool TimedWait(int64_t timeoutUs) const { return condition->TimedWait(GetMutex(), timeoutUs); }
    void Signal() const { condition->Signal(); }
    void Broadcast() const { condition->Broadcast(); }

  private:
    Ref<Condition> condition;
};

// Holds an object's lock for a scope.
template <typename Lockable>
class ScopedLock {
  public:
    explicit ScopedLock(const Lockable& object) : object(object) { object.Lock(); }
    ~ScopedLock() { object.Unlock(); }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

  private:
    const Lockable& object;
};

}  // namespace Plinth::System
