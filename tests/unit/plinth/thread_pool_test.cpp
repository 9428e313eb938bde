/*
 * Tests the pool returned by GetThreadPool: plain queuing, fan-out to each worker, the spreading
 * of outside work, worker affinity, delayed and cancelled Schedule items, one-shot readability
 * watches on pipes, and named threads. ThreadLog gathers (starting thread, running thread) pairs
 * from the workers, and its Wait is bounded by kEventBound through Await. Pipe supplies the
 * descriptors that the readiness tests watch.
 */
#include "platform/plinth/threadPool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/unit/plinth/testSupport.h"

namespace {

using Plinth::Ref;
using Plinth::System::GetMonotonicTime;
using Plinth::System::GetThreadPool;
using Plinth::System::Registration;
using Plinth::System::ScheduledItem;
using Plinth::System::Thread;
using namespace PlinthTest;

// 100 ms in microseconds, the unit that both GetMonotonicTime differences and Schedule delays use
// in these tests.
constexpr int64_t kDelayUs = 100'000;

struct Pipe {
    Pipe() {
        int ends[2];
        // Both ends go to UniqueFd, so they are closed when the Pipe goes away.
        if (::pipe2(ends, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe2 failed");
        readEnd.Reset(ends[0]);
        writeEnd.Reset(ends[1]);
    }
    UniqueFd readEnd;
    UniqueFd writeEnd;
};

bool IsOpenDescriptor(int fd) {
    // F_GETFD fails only when the number names no open descriptor; the flags it returns are
    // ignored.
    return ::fcntl(fd, F_GETFD) != -1;
}

TEST(ThreadPoolTest, HasAtLeastTwoWorkers) {
    EXPECT_GE(GetThreadPool().GetThreadCount(), 2);
}

TEST(ThreadPoolTest, QueueRunsWorkOnAWorker) {
    std::promise<std::thread::id> ran;
    auto future = ran.get_future();
    GetThreadPool().Queue([&ran] { ran.set_value(std::this_thread::get_id()); });
    // The work must not have run on the test's own thread.
    EXPECT_NE(Await(future), std::this_thread::get_id());
}

// Collects which thread each of a known number of runs happened on.
class ThreadLog {
  public:
    explicit ThreadLog(size_t expected) : expected(expected) {}

    void Record(std::thread::id outer, std::thread::id inner) {
        std::lock_guard<std::mutex> guard(lock);
        runs.emplace_back(outer, inner);
        // Only the run that brings the count to expected fulfils the promise, so ThreadLog(1) is
        // complete after its first run.
        if (runs.size() == expected)
            done.set_value();
    }
    // The (starting thread, running thread) pairs, once all runs are in.
    std::vector<std::pair<std::thread::id, std::thread::id>> Wait() {
        // Await runs before the lock is taken, so the caller never holds the mutex while workers
        // still need it to Record.
        Await(future);
        std::lock_guard<std::mutex> guard(lock);
        return runs;
    }

  private:
    size_t expected;
    std::mutex lock;
    std::vector<std::pair<std::thread::id, std::thread::id>> runs;
    std::promise<void> done;
    // This member must stay after done, because members are initialised in declaration order and
    // get_future needs a constructed promise.
    std::future<void> future = done.get_future();
};

size_t Workers() {
    return static_cast<size_t>(GetThreadPool().GetThreadCount());
}

TEST(ThreadPoolTest, QueueOnEachWorkerRunsOnceOnEveryWorker) {
    ThreadLog log(Workers());
    GetThreadPool().QueueOnEachWorker(
        [&log] { log.Record(std::this_thread::get_id(), std::this_thread::get_id()); });
    std::set<std::thread::id> threads;
    // Both ids of each pair are equal here, so only the running thread is collected.
    for (const auto& run : log.Wait())
        threads.insert(run.second);
    EXPECT_EQ(threads.size(), Workers());
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(ThreadPoolTest, WorkQueuedFromOutsideTheWorkersGoesToEachInTurn) {
    // Twice as many items as workers; the set-size check then shows that every worker received
    // some of them.
    ThreadLog log(2 * Workers());
    for (size_t i = 0; i < 2 * Workers(); ++i) {
        GetThreadPool().Queue(
            [&log] { log.Record(std::this_thread::get_id(), std::this_thread::get_id()); });
    }
    std::set<std::thread::id> threads;
    for (const auto& run : log.Wait())
        threads.insert(run.second);
    EXPECT_EQ(threads.size(), Workers());
}

// Work started on a worker, by each of the ways the pool offers, runs on that same worker.
TEST(ThreadPoolTest, WorkStartedOnAWorkerStaysOnThatWorker) {
    Pipe pipe;
    // The byte is never read, so each readability watch below fires at once.
    WriteAll(pipe.writeEnd.Get(), "x");  // readable from the start
    using Start = std::function<void(ThreadLog&, std::thread::id)>;
    const std::pair<const char*, Start> ways[] = {
        {"Queue",
         [](ThreadLog& log, std::thread::id outer) {
             GetThreadPool().Queue(
                 [&log, outer] { log.Record(outer, std::this_thread::get_id()); });
         }},
        {"Schedule",
         [](ThreadLog& log, std::thread::id outer) {
             Ref<ScheduledItem> item;
             // The handle is dropped as this lambda returns, and the test relies on the work still
             // running, since the log waits for its record.
             GetThreadPool().Schedule(
                 [&log, outer] { log.Record(outer, std::this_thread::get_id()); }, 1000, item);
         }},
        {"RunOnceWhenReadable", [&pipe](ThreadLog& log, std::thread::id outer) {
             Ref<Registration> registration;
             GetThreadPool().RunOnceWhenReadable(
                 [&log, outer] { log.Record(outer, std::this_thread::get_id()); },
                 GetThreadPool().GetIoQueue(), pipe.readEnd.Get(), registration);
         }}};
    for (const auto& [name, start] : ways) {
        // One worker at a time: a descriptor may be watched by only one registration.
        for (size_t worker = 0; worker < Workers(); ++worker) {
            ThreadLog log(1);
            // start runs on a worker, so outer is that worker's id and the nested work must report
            // the same id.
            GetThreadPool().Queue(
                [&log, &start = start] { start(log, std::this_thread::get_id()); });
            // Waiting here lets each watch finish before the next iteration registers the same
            // descriptor again.
            auto runs = log.Wait();
            EXPECT_EQ(runs[0].first, runs[0].second) << name << " moved to another worker";
        }
    }
}

TEST(ThreadPoolTest, ScheduledWorkRunsNoSoonerThanItsDelay) {
    std::promise<int64_t> ran;
    auto future = ran.get_future();
    Ref<ScheduledItem> item;
    int64_t start = GetMonotonicTime();
    GetThreadPool().Schedule([&ran] { ran.set_value(GetMonotonicTime()); }, kDelayUs, item);
    // The handle must be filled before Cancel is called through it below.
    ASSERT_TRUE(item);
    EXPECT_GE(Await(future) - start, kDelayUs);
    EXPECT_FALSE(item->Cancel()) << "an item that ran cannot be cancelled";
}

TEST(ThreadPoolTest, CancelledItemNeverRunsAndReleasesItsWorkAtOnce) {
    auto ran = std::make_shared<std::atomic<bool>>(false);
    Ref<ScheduledItem> cancelled;
    GetThreadPool().Schedule([ran] { ran->store(true); }, kDelayUs, cancelled);
    // Two owners: the test and the closure the pool still holds until the work runs or is
    // cancelled.
    EXPECT_EQ(ran.use_count(), 2);

    EXPECT_TRUE(cancelled->Cancel());
    EXPECT_EQ(ran.use_count(), 1) << "the cancelled work still holds its captures";
    EXPECT_FALSE(cancelled->Cancel()) << "a second Cancel must report that nothing was stopped";

    // A later item firing shows the cancelled one's deadline has passed.
    std::promise<void> later;
    auto future = later.get_future();
    Ref<ScheduledItem> witness;
    GetThreadPool().Schedule([&later] { later.set_value(); }, 2 * kDelayUs, witness);
    Await(future);
    EXPECT_FALSE(ran->load());
}

TEST(ThreadPoolTest, RunOnceWhenReadableRunsOnceAndLeavesTheDescriptorOpen) {
    Pipe pipe;
    auto runs = std::make_shared<std::atomic<int>>(0);
    std::promise<void> first;
    auto firstRan = first.get_future();
    {
        Ref<Registration> registration;
        GetThreadPool().RunOnceWhenReadable(
            [runs, &first] {
                // fetch_add returns the old count, so only the first run sets the promise; any
                // further run only raises the count, and the final check catches that.
                if (runs->fetch_add(1) == 0)
                    first.set_value();
            },
            GetThreadPool().GetIoQueue(), pipe.readEnd.Get(), registration);
        // Nothing has been written yet, so the watch must not have fired.
        EXPECT_FALSE(IsReady(firstRan));
        WriteAll(pipe.writeEnd.Get(), "x");
        Await(firstRan);
    }  // the caller lets go of its handle, as the service does at once

    // The byte is still unread, so a watch that stayed armed would run again; a fresh watch on
    // the same descriptor runs at once and proves it is still open and registrable.
    EXPECT_TRUE(IsOpenDescriptor(pipe.readEnd.Get()));
    std::promise<void> second;
    auto secondRan = second.get_future();
    Ref<Registration> again;
    GetThreadPool().RunOnceWhenReadable([&second] { second.set_value(); },
                                        GetThreadPool().GetIoQueue(), pipe.readEnd.Get(), again);
    Await(secondRan);
    EXPECT_EQ(runs->load(), 1);
    // Neither watch consumed the byte, so it is still there to read.
    EXPECT_EQ(ReadExactly(pipe.readEnd.Get(), 1), "x");
}

// The signal-pipe pattern: each run consumes one byte and registers the next run from inside
// the work, while its own registration is still finishing.
class PipeReader {
  public:
    explicit PipeReader(int descriptor) : descriptor(descriptor) {}

    void Arm() {
        Ref<Registration> registration;
        // this is captured raw, so the reader must outlive every run it arms; the test keeps it
        // until Done resolves.
        GetThreadPool().RunOnceWhenReadable([this] { Run(); }, GetThreadPool().GetIoQueue(),
                                            descriptor, registration);
    }
    std::future<std::string> Done() { return done.get_future(); }

  private:
    void Run() {
        char byte = 0;
        // "abc" arrives in one write, so after each one-byte read the rest keeps the descriptor
        // readable and the next watch fires at once.
        if (::read(descriptor, &byte, 1) != 1)
            return done.set_value(received + "<read failed>");
        received.push_back(byte);
        if (received.size() == 3)
            return done.set_value(received);
        // Re-arming from inside the work, while this run's own registration is still finishing, is
        // the case under test.
        Arm();
    }

    int descriptor;
    std::string received;
    std::promise<std::string> done;
};

TEST(ThreadPoolTest, WorkCanRegisterTheNextRunForItsOwnDescriptor) {
    Pipe pipe;
    PipeReader reader(pipe.readEnd.Get());
    auto done = reader.Done();
    reader.Arm();
    WriteAll(pipe.writeEnd.Get(), "abc");
    EXPECT_EQ(Await(done), "abc");
}

// Starts a thread with the given name and returns the name the thread sees for itself.
std::string NameSeenByThreadStartedAs(const std::string& name, Ref<Thread>& thread) {
    std::promise<std::string> seen;
    auto future = seen.get_future();
    GetThreadPool().StartThread(
        [&seen] {
            // 16 bytes hold the 15-character Linux thread name plus its terminator.
            char current[16] = {};
            pthread_getname_np(pthread_self(), current, sizeof current);
            seen.set_value(current);
        },
        name, thread);
    // seen lives in this frame; Await blocks until the thread sets it, so the reference stays
    // valid.
    return Await(future);
}

TEST(ThreadPoolTest, StartThreadRunsWorkOnAThreadWithTheGivenName) {
    Ref<Thread> thread;
    EXPECT_EQ(NameSeenByThreadStartedAs("tessad-libpoll", thread), "tessad-libpoll");
    ASSERT_TRUE(thread);
    EXPECT_EQ(thread->GetName(), "tessad-libpoll");
}

TEST(ThreadPoolTest, LongThreadNamesAreCutToWhatTheKernelKeeps) {
    Ref<Thread> thread;
    // The kernel keeps the first 15 characters, "a-name-longer-t".
    EXPECT_EQ(NameSeenByThreadStartedAs("a-name-longer-than-fifteen", thread), "a-name-longer-t");
}

}  // namespace
