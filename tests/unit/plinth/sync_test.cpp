/*
 * Exercises WaitableObjectImpl through Gate, a one-shot flag guarded by the object's own lock.
 * Open sets the flag and broadcasts while holding the lock. WaitOpen repeats TimedWait until the
 * flag is set or its deadline passes. One test opens the gate from another thread, and the other
 * never opens it and checks that the wait lasted at least the timeout.
 */
#include "platform/plinth/sync.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "platform/plinth/object.h"
#include "platform/plinth/threadPool.h"
#include "tests/unit/plinth/testSupport.h"

namespace {

using Plinth::MakeRef;
using Plinth::Ref;
using Plinth::System::GetMonotonicTime;
using Plinth::System::ScopedLock;
using Plinth::System::WaitableObjectImpl;

// A one-shot flag that a waiter blocks on.
class Gate : public WaitableObjectImpl {
  public:
    void Open() {
        ScopedLock<Gate> hold(*this);
        open = true;
        Broadcast();
    }
    // Waits up to timeoutUs in total; true when the gate opened.
    bool WaitOpen(int64_t timeoutUs) {
        ScopedLock<Gate> hold(*this);
        int64_t deadline = GetMonotonicTime() + timeoutUs;
        // The flag is checked again after every wake, and each wait is measured from one fixed
        // deadline, so spurious or repeated wakes neither end the wait early nor lengthen it.
        while (!open) {
            int64_t left = deadline - GetMonotonicTime();
            if (left <= 0)
                return false;
            TimedWait(left);
        }
        return true;
    }

  private:
    bool open = false;
};

TEST(WaitableObjectTest, WaiterWakesWhenSignalledFromAnotherThread) {
    Ref<Gate> gate = MakeRef<Gate>();
    // The Ref is captured by value, so the thread keeps the gate alive.
    std::thread opener([gate] { gate->Open(); });
    EXPECT_TRUE(gate->WaitOpen(std::chrono::microseconds(PlinthTest::kEventBound).count()));
    opener.join();
}

TEST(WaitableObjectTest, TimedWaitGivesUpAfterTheTimeout) {
    Ref<Gate> gate = MakeRef<Gate>();
    constexpr int64_t kTimeoutUs = 20'000;
    int64_t start = GetMonotonicTime();
    EXPECT_FALSE(gate->WaitOpen(kTimeoutUs));
    EXPECT_GE(GetMonotonicTime() - start, kTimeoutUs);
}

}  // namespace
