// The poll loop on a real epoll set: timer order, periodic timers, wake-ups from other threads,
// descriptor callbacks and the callback's lock.
#include "platform/poll/poll.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr int64_t kMs = 1000;

class PollTest : public testing::Test {
  protected:
    void SetUp() override {
        PollOptions options;
        ASSERT_EQ(Poll_InitDefaultEx(&options), 0);
    }
    void TearDown() override { Poll_Exit(); }

    // Runs passes until `done` holds or the passes have taken about a second in all.
    static void RunUntil(const std::function<bool()>& done) {
        for (int pass = 0; pass < 100 && !done(); ++pass)
            Poll_Loop(0, nullptr, 10 * kMs);
    }
};

// Appends its tag to the vector the test owns.
struct Tagged {
    std::vector<std::string>* fired;
    std::string tag;
};

void RecordTag(void* data) {
    auto* tagged = static_cast<Tagged*>(data);
    tagged->fired->push_back(tagged->tag);
}

void CountCall(void* data) {
    ++*static_cast<int*>(data);
}

void DoNothing(void*) {}

// A thread of this process that calls Poll_Loop (or anything else) and reports its kernel id, so
// that the test can wait until it is asleep in the kernel instead of guessing with a sleep.
class LoopThread {
  public:
    explicit LoopThread(std::function<void()> body)
        : thread([this, body = std::move(body)] {
              tid = ::gettid();
              body();
          }) {}
    ~LoopThread() {
        if (thread.joinable())
            thread.join();
    }
    void Join() { thread.join(); }

    // True once the thread sleeps (state S in /proc), i.e. it is blocked in a system call.
    bool WaitUntilBlocked() const {
        for (int attempt = 0; attempt < 10000; ++attempt) {
            pid_t id = tid.load();
            if (id != 0) {
                std::ifstream stat("/proc/self/task/" + std::to_string(id) + "/stat");
                std::string line;
                std::getline(stat, line);
                size_t close = line.rfind(')');
                if (close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'S')
                    return true;
            }
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }

  private:
    std::atomic<pid_t> tid{0};
    std::thread thread;
};

TEST(PollInitTest, AcceptsOnlyItsOwnOptionsAndOnlyOnce) {
    PollOptions wrongVersion;
    wrongVersion.version = 2;
    PollOptions reservedSet;
    reservedSet.reserved[46] = 1;
    EXPECT_EQ(Poll_InitDefaultEx(&wrongVersion), EINVAL);
    EXPECT_EQ(Poll_InitDefaultEx(&reservedSet), EINVAL);
    EXPECT_EQ(Poll_InitDefaultEx(nullptr), EINVAL);
    EXPECT_EQ(Poll_CB_RTime(DoNothing, nullptr, 0, false, nullptr), 0u) << "not initialised yet";

    PollOptions options;
    ASSERT_EQ(Poll_InitDefaultEx(&options), 0);
    EXPECT_EQ(Poll_InitDefaultEx(&options), EALREADY);
    Poll_Exit();
    EXPECT_EQ(Poll_InitDefaultEx(&options), 0) << "a released library can start again";
    Poll_Exit();
}

TEST_F(PollTest, TimersFireInDeadlineOrderAndEqualDeadlinesInRegistrationOrder) {
    auto start = std::chrono::steady_clock::now();  // before any deadline is taken
    std::vector<std::string> fired;
    // Deadlines far enough apart that a slow registration cannot reorder them.
    Tagged late{&fired, "120ms"}, early{&fired, "40ms"}, middle{&fired, "80ms"},
        nowFirst{&fired, "0ms-a"}, nowSecond{&fired, "0ms-b"};
    ASSERT_NE(Poll_CB_RTime(RecordTag, &late, 120 * kMs, false, nullptr), 0u);
    ASSERT_NE(Poll_CB_RTime(RecordTag, &early, 40 * kMs, false, nullptr), 0u);
    ASSERT_NE(Poll_CB_RTime(RecordTag, &middle, 80 * kMs, false, nullptr), 0u);
    ASSERT_NE(Poll_CB_RTime(RecordTag, &nowFirst, 0, false, nullptr), 0u);
    ASSERT_NE(Poll_CB_RTime(RecordTag, &nowSecond, 0, false, nullptr), 0u);

    RunUntil([&] { return fired.size() == 5; });
    EXPECT_EQ(fired, (std::vector<std::string>{"0ms-a", "0ms-b", "40ms", "80ms", "120ms"}));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 120ms) << "a timer ran before its time";

    // One-shot timers are gone once they ran: further passes run nothing.
    Poll_Loop(0, nullptr, 40 * kMs);
    EXPECT_EQ(fired.size(), 5u);
}

TEST_F(PollTest, PeriodicTimerRepeatsUntilRemovedAndRemovedTimersNeverRun) {
    int periodic = 0;
    int removedBeforeDue = 0;
    PollCallbackId repeating = Poll_CB_RTime(CountCall, &periodic, 2 * kMs, true, nullptr);
    PollCallbackId cancelled = Poll_CB_RTime(CountCall, &removedBeforeDue, 1 * kMs, false, nullptr);
    ASSERT_NE(repeating, 0u);
    EXPECT_TRUE(Poll_CB_Remove(cancelled));
    EXPECT_FALSE(Poll_CB_Remove(cancelled));

    RunUntil([&] { return periodic >= 3; });
    EXPECT_GE(periodic, 3);
    EXPECT_TRUE(Poll_CB_Remove(repeating));
    int afterRemoval = periodic;
    Poll_Loop(0, nullptr, 20 * kMs);
    EXPECT_EQ(periodic, afterRemoval);
    EXPECT_EQ(removedBeforeDue, 0);
    EXPECT_EQ(Poll_CB_RTime(CountCall, &periodic, 0, true, nullptr), 0u)
        << "a periodic timer without a period would spin";
}

// The loop thread blocks with nothing due but a timer an hour away; only the registration's
// wake-up can make it run the zero-delay callback in time. (The pass's own 5 s bound only
// keeps a broken wake-up from hanging the test.)
TEST_F(PollTest, ZeroDelayTimerFromAnotherThreadWakesABlockedLoop) {
    ASSERT_NE(Poll_CB_RTime(DoNothing, nullptr, 3600 * 1000 * kMs, false, nullptr), 0u);
    std::promise<void> ran;
    LoopThread loopThread([] { Poll_Loop(0, nullptr, 5000 * kMs); });
    ASSERT_TRUE(loopThread.WaitUntilBlocked());

    auto* promise = &ran;
    ASSERT_NE(Poll_CB_RTime([](void* data) { static_cast<std::promise<void>*>(data)->set_value(); },
                            promise, 0, false, nullptr),
              0u);
    EXPECT_EQ(ran.get_future().wait_for(10ms), std::future_status::ready);
}

struct SocketPair {
    SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
    ~SocketPair() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    int fds[2] = {-1, -1};
};

struct Reader {
    int fd;
    std::string received;
    int calls = 0;
};

void ReadAvailable(void* data) {
    auto* reader = static_cast<Reader*>(data);
    ++reader->calls;
    char buffer[64];
    ssize_t count = ::read(reader->fd, buffer, sizeof buffer);
    if (count > 0)
        reader->received.append(buffer, static_cast<size_t>(count));
}

TEST_F(PollTest, DescriptorCallbacksRunWhenReadyOnceOrEveryTime) {
    SocketPair once, every;
    Reader onceReader{once.fds[0], "", 0}, everyReader{every.fds[0], "", 0};
    ASSERT_NE(Poll_CB_Device(ReadAvailable, &onceReader, once.fds[0], PollDeviceEvent::Readable,
                             false, nullptr),
              0u);
    ASSERT_NE(Poll_CB_Device(ReadAvailable, &everyReader, every.fds[0], PollDeviceEvent::Readable,
                             true, nullptr),
              0u);
    EXPECT_EQ(Poll_CB_Device(ReadAvailable, &everyReader, every.fds[0], PollDeviceEvent::Readable,
                             true, nullptr),
              0u)
        << "a second registration for the same descriptor and event";

    Poll_Loop(0, nullptr, 20 * kMs);
    EXPECT_EQ(onceReader.calls + everyReader.calls, 0) << "ran before anything was readable";

    std::thread writer([&] {
        ASSERT_EQ(::write(once.fds[1], "a", 1), 1);
        ASSERT_EQ(::write(every.fds[1], "b", 1), 1);
    });
    RunUntil([&] { return onceReader.calls == 1 && everyReader.calls == 1; });
    writer.join();
    EXPECT_EQ(onceReader.received, "a");
    EXPECT_EQ(everyReader.received, "b");

    ASSERT_EQ(::write(once.fds[1], "c", 1), 1);
    ASSERT_EQ(::write(every.fds[1], "d", 1), 1);
    RunUntil([&] { return everyReader.calls == 2; });
    Poll_Loop(0, nullptr, 20 * kMs);
    EXPECT_EQ(onceReader.calls, 1) << "a one-shot descriptor callback ran twice";
    EXPECT_EQ(everyReader.received, "bd");
}

TEST_F(PollTest, WritableAndReadableCallbacksOfOneDescriptorAreIndependent) {
    SocketPair pair;
    int writable = 0;
    Reader reader{pair.fds[0], "", 0};
    PollCallbackId readId = Poll_CB_Device(ReadAvailable, &reader, pair.fds[0],
                                           PollDeviceEvent::Readable, true, nullptr);
    ASSERT_NE(readId, 0u);
    ASSERT_NE(Poll_CB_Device(CountCall, &writable, pair.fds[0], PollDeviceEvent::Writable, false,
                             nullptr),
              0u);
    RunUntil([&] { return writable == 1; });
    EXPECT_EQ(writable, 1);
    EXPECT_EQ(reader.calls, 0);

    // Removing the read interest leaves the descriptor free for a new registration.
    EXPECT_TRUE(Poll_CB_Remove(readId));
    ASSERT_NE(Poll_CB_Device(ReadAvailable, &reader, pair.fds[0], PollDeviceEvent::Readable, false,
                             nullptr),
              0u);
    ::close(pair.fds[1]);
    pair.fds[1] = ::dup(pair.fds[0]);  // keeps the destructor's close meaningful
    RunUntil([&] { return reader.calls == 1; });
    EXPECT_EQ(reader.calls, 1) << "end of stream counts as readable";
}

struct LockedCall {
    PollLock lock;
    bool heldDuringCall = false;
    int calls = 0;
};

TEST_F(PollTest, CallbackRunsUnderItsLockAndRemovalUnderTheLockPreventsIt) {
    LockedCall call{std::make_shared<std::mutex>()};
    auto check = [](void* data) {
        auto* locked = static_cast<LockedCall*>(data);
        ++locked->calls;
        locked->heldDuringCall = !locked->lock->try_lock();
        if (!locked->heldDuringCall)
            locked->lock->unlock();
    };
    ASSERT_NE(Poll_CB_RTime(check, &call, 0, false, call.lock), 0u);
    RunUntil([&] { return call.calls == 1; });
    EXPECT_TRUE(call.heldDuringCall);

    // The loop thread finds the timer due and waits for the lock; the registration is removed
    // while the lock is held, so the callback must not run when the lock is released.
    LockedCall blocked{std::make_shared<std::mutex>()};
    std::unique_lock holder(*blocked.lock);
    PollCallbackId id = Poll_CB_RTime(check, &blocked, 0, false, blocked.lock);
    LoopThread loopThread([] { Poll_Loop(0, nullptr, 50 * kMs); });
    ASSERT_TRUE(loopThread.WaitUntilBlocked());
    EXPECT_TRUE(Poll_CB_Remove(id));
    holder.unlock();
    loopThread.Join();
    EXPECT_EQ(blocked.calls, 0);
}

}  // namespace
