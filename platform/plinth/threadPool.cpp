#include "platform/plinth/threadPool.h"

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <boost/asio/defer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <thread>
#include <vector>

#include "platform/plinth/ioService.h"
#include "platform/plinth/log.h"

namespace asio = boost::asio;

namespace Plinth::System {
namespace {

std::atomic<int> configuredThreads{0};

int DefaultThreadCount() {
    int cores = static_cast<int>(std::thread::hardware_concurrency());
    return cores < 2 ? 2 : cores;
}

void NameCurrentThread(const std::string& name) {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

// One event loop per worker thread: whatever a worker starts (a connection it accepted, the
// work it queues, its timers) stays on that worker, so that serving a request never hands it to
// another thread.
class Loop {
  public:
    // One thread runs each loop; other threads still post to it, which the context's locking
    // (kept at this hint) makes safe.
    Loop() : context(1), guard(asio::make_work_guard(context)) {}

    asio::io_context context;

  private:
    asio::executor_work_guard<asio::io_context::executor_type> guard;
};

thread_local int currentLoop = -1;

class Workers {
  public:
    Workers() {
        int count = configuredThreads.load();
        int threadCount = count > 0 ? count : DefaultThreadCount();
        for (int i = 0; i < threadCount; ++i)
            loops.push_back(std::make_unique<Loop>());
        for (int i = 0; i < threadCount; ++i) {
            std::thread([this, i] { RunWorker(i); }).detach();
        }
    }

    int Count() const { return static_cast<int>(loops.size()); }
    asio::io_context& Context(int index) { return loops[static_cast<size_t>(index)]->context; }
    int Next() {
        return static_cast<int>(next.fetch_add(1, std::memory_order_relaxed) % loops.size());
    }
    int CurrentOrNext() { return currentLoop >= 0 ? currentLoop : Next(); }

  private:
    void RunWorker(int index) {
        NameCurrentThread("tessad-pool-" + std::to_string(index));
        currentLoop = index;
        for (;;) {
            try {
                Context(index).run();
                return;
            } catch (const std::exception& error) {
                // Work items must not take a worker down with them.
                static Service::StaticLogger logger("ThreadPool");
                Service::LogInternal(*logger, Service::kLogError,
                                     "Unhandled exception in pool work: %1", error);
            }
        }
    }

    std::vector<std::unique_ptr<Loop>> loops;
    std::atomic<unsigned> next{0};
};

Workers& GetWorkers() {
    static Workers* workers = new Workers();  // threads run until the process exits
    return *workers;
}

class TimerItem final : public ScheduledItem {
  public:
    explicit TimerItem(ThreadPool::Work work)
        : timer(Internal::IoContext()), work(std::move(work)) {}

    void Start(int64_t delayUs) {
        timer.expires_after(std::chrono::microseconds(delayUs));
        Ref<TimerItem> self(this);
        timer.async_wait([self](const boost::system::error_code&) { self->Fire(); });
    }

    bool Cancel() override {
        int expected = kPending;
        if (!state.compare_exchange_strong(expected, kCanceled))
            return false;
        // The waiting handler still runs (and drops its reference) but finds the item cancelled;
        // the work's captures are released now, not at the original deadline.
        timer.cancel();
        work = nullptr;
        return true;
    }

  private:
    enum { kPending, kRunning, kCanceled };

    void Fire() {
        int expected = kPending;
        if (!state.compare_exchange_strong(expected, kRunning))
            return;
        ThreadPool::Work run = std::move(work);
        run();
    }

    asio::steady_timer timer;
    ThreadPool::Work work;
    std::atomic<int> state{kPending};
};

class DescriptorWatch final : public Registration {
  public:
    DescriptorWatch(int descriptor, ThreadPool::Work work)
        : watched(Internal::IoContext(), descriptor), work(std::move(work)) {}

    ~DescriptorWatch() override {
        // The descriptor belongs to the caller.
        watched.release();
    }

    void Start() {
        Ref<DescriptorWatch> self(this);
        watched.async_wait(asio::posix::stream_descriptor::wait_read,
                           [self](const boost::system::error_code& error) {
                               if (error)
                                   return;
                               // Leave the reactor before the work runs: work that registers
                               // the next run for this descriptor would otherwise be refused
                               // with EEXIST while this registration still stands.
                               self->watched.release();
                               self->work();
                           });
    }

  private:
    asio::posix::stream_descriptor watched;
    ThreadPool::Work work;
};

}  // namespace

class ThreadPool::IoQueue {};

void ThreadPool::Queue(Work work) {
    // From a worker, queued work is that worker's continuation: it runs there once the current
    // item returns, without waking another thread. From elsewhere the workers take turns.
    asio::defer(Internal::IoContext(), std::move(work));
}

int ThreadPool::CurrentLoop() {
    return currentLoop;
}

void ThreadPool::QueueOnLoop(int loop, Work work) {
    Workers& workers = GetWorkers();
    asio::post(workers.Context(loop >= 0 ? loop : workers.Next()), std::move(work));
}

void ThreadPool::QueueOnEachWorker(const Work& work) {
    Workers& workers = GetWorkers();
    for (int i = 0; i < workers.Count(); ++i)
        asio::post(workers.Context(i), work);
}

void ThreadPool::Schedule(Work work, int64_t delayUs, Ref<ScheduledItem>& item) {
    Ref<TimerItem> timerItem(new TimerItem(std::move(work)));
    timerItem->Start(delayUs);
    item = timerItem;
}

ThreadPool::IoQueue* ThreadPool::GetIoQueue() {
    static IoQueue queue;
    return &queue;
}

void ThreadPool::RunOnceWhenReadable(Work work, IoQueue*, int descriptor,
                                     Ref<Registration>& registration) {
    Ref<DescriptorWatch> watch(new DescriptorWatch(descriptor, std::move(work)));
    watch->Start();
    registration = watch;
}

void ThreadPool::StartThread(Work work, const std::string& name, Ref<Thread>& thread) {
    Ref<Thread> handle(new Thread(name));
    std::thread([work = std::move(work), name] {
        NameCurrentThread(name);
        work();
    }).detach();
    thread = handle;
}

int ThreadPool::GetThreadCount() const {
    return GetWorkers().Count();
}

ThreadPool& GetThreadPool() {
    static ThreadPool pool;
    GetWorkers();
    return pool;
}

void SetThreadPoolSize(int threads) {
    configuredThreads.store(threads);
}

int64_t GetMonotonicTime() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

namespace Internal {

asio::io_context& IoContext() {
    return LoopContext(GetWorkers().CurrentOrNext());
}

int CurrentLoopIndex() {
    return currentLoop;
}

int NextLoopIndex() {
    return GetWorkers().Next();
}

asio::io_context& LoopContext(int index) {
    return GetWorkers().Context(index);
}

}  // namespace Internal
}  // namespace Plinth::System
