/*
 * Runs queued jobs on long-lived threads, which take them in the order they were queued. The first
 * Queue call builds the single Threads object, and its constructor starts one thread per pool
 * worker. Each thread loops in Run: it sleeps on the condition variable until the deque holds a
 * job, takes the front job under the mutex, and runs it without the lock. Queue appends under the
 * same mutex and wakes one sleeper.
 */
#include "service/cache/copyThreads.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <string>

#include "platform/plinth/log.h"
#include "platform/plinth/threadPool.h"

namespace Tessary::CopyThreads {
namespace {

class Threads {
  public:
    Threads() {
        int count = Plinth::System::GetThreadPool().GetThreadCount();
        for (int i = 0; i < count; ++i) {
            Plinth::Ref<Plinth::System::Thread> thread;
            // Each thread captures this, so the Threads object must outlive every thread; it is
            // never deleted.
            Plinth::System::GetThreadPool().StartThread([this] { Run(); },
                                                        "tessad-copy-" + std::to_string(i), thread);
        }
    }

    void Queue(std::function<void()> job) {
        {
            std::lock_guard<std::mutex> guard(lock);
            jobs.push_back(std::move(job));
        }
        queued.notify_one();
    }

  private:
    void Run() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock<std::mutex> guard(lock);
                // The predicate checks the deque again after every wake-up, whether the wake-up
                // was spurious or another thread took the job first.
                queued.wait(guard, [this] { return !jobs.empty(); });
                job = std::move(jobs.front());
                jobs.pop_front();
            }
            try {
                job();
            } catch (const std::exception& error) {
                // A job must not take a copy thread down with it.
                static Plinth::Service::StaticLogger logger("CopyThreads");
                Plinth::Service::LogInternal(*logger, Plinth::Service::kLogError,
                                             "Unhandled exception in a copy job: %1", error);
            }
        }
    }

    std::mutex lock;
    std::condition_variable queued;
    std::deque<std::function<void()>> jobs;
};

}  // namespace

void Queue(std::function<void()> job) {
    static Threads* threads = new Threads();  // they run until the process exits
    threads->Queue(std::move(job));
}

}  // namespace Tessary::CopyThreads
