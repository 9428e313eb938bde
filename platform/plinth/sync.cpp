/*
 * Implements condition waits over a Mutex that the caller already holds, and gives lockable and
 * waitable objects their own lock and condition from the shared system factory.
 */
#include "platform/plinth/sync.h"

#include <chrono>

#include "platform/plinth/systemFactory.h"

namespace Plinth::System {

void Condition::Wait(Mutex& mutex) {
    // adopt_lock takes over the caller's held mutex, and release() afterwards keeps the
    // unique_lock from unlocking it, so the caller still owns it on return.
    std::unique_lock<std::mutex> lock(mutex.Native(), std::adopt_lock);
    condition.wait(lock);
    lock.release();
}

bool Condition::TimedWait(Mutex& mutex, int64_t timeoutUs) {
    std::unique_lock<std::mutex> lock(mutex.Native(), std::adopt_lock);
    auto status = condition.wait_for(lock, std::chrono::microseconds(timeoutUs));
    lock.release();
    return status == std::cv_status::no_timeout;
}

LockableObjectImpl::LockableObjectImpl() : mutex(GetSystemFactory().CreateMutex()) {}

WaitableObjectImpl::WaitableObjectImpl() : condition(GetSystemFactory().CreateCondition()) {}

}  // namespace Plinth::System
