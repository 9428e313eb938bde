// The framework's worker pool: queued work, delayed work that can be cancelled, work run once
// when a descriptor turns readable, and named dedicated threads. Each worker thread runs its own
// event loop: work queued, delayed or watched from a worker runs on that same worker, as do the
// completions of the sockets it accepted; work started from any other thread goes to the workers
// in turn.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/plinth/object.h"

namespace Plinth::System {

class ScheduledItem : public ObjectImpl {
  public:
    // True when the item had not run yet and now never will.
    virtual bool Cancel() = 0;
};

// Handle of a run-once-when-readable registration.
class Registration : public ObjectImpl {};

class Thread : public ObjectImpl {
  public:
    explicit Thread(std::string name) : name(std::move(name)) {}
    const std::string& GetName() const noexcept { return name; }

  private:
    std::string name;
};

class ThreadPool {
  public:
    using Work = std::function<void()>;
    // The pool's I/O queue, on which descriptor watches are registered.
    class IoQueue;

    void Queue(Work work);
    // The calling worker's loop, or -1 on any other thread: work handed to another thread can
    // come back to the loop that owns the connection it serves.
    static int CurrentLoop();
    // Runs the work on that loop (any loop in turn for -1); callable from any thread.
    void QueueOnLoop(int loop, Work work);
    // Runs a copy of the work once on every worker.
    void QueueOnEachWorker(const Work& work);
    void Schedule(Work work, int64_t delayUs, Ref<ScheduledItem>& item);
    IoQueue* GetIoQueue();
    void RunOnceWhenReadable(Work work, IoQueue* queue, int descriptor,
                             Ref<Registration>& registration);
    // Runs work on a new detached thread with the given name (at most 15 characters show).
    void StartThread(Work work, const std::string& name, Ref<Thread>& thread);

    int GetThreadCount() const;
};

ThreadPool& GetThreadPool();

// Number of worker threads; only effective before the pool first starts.
void SetThreadPoolSize(int threads);

int64_t GetMonotonicTime();

}  // namespace Plinth::System
