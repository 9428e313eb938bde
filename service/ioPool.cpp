/*
 * Runs blocking storage work on threads started on the first enqueue and fed by a bounded queue,
 * then hands the result back to the submitting loop. Each Operation moves from kWaiting to exactly
 * one of kAnswered, claimed by the worker after the work, or kExpired, claimed by Submit's timer
 * or by RunAndWait's waiter. Because the move is a compare-and-swap, `done` and `expired` never
 * both run. The inProgress list keeps submission order for Read, and an operation leaves it only
 * when its worker returns, so operations whose bound has passed stay visible.
 */
#include "service/ioPool.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/plinth/log.h"
#include "platform/plinth/object.h"
#include "platform/plinth/threadPool.h"

namespace Tessary::IoPool {
namespace {

using Plinth::System::GetMonotonicTime;
using Plinth::System::GetThreadPool;

// Who may still end an operation: the thread that ran its work, or the bound.
enum class Phase { kWaiting, kAnswered, kExpired };

struct Operation {
    std::string what;
    std::function<void()> work;
    // On the submitting loop; never both.
    std::function<void()> done;
    std::function<void(int64_t)> expired;
    int loop = -1;
    int64_t startUs = 0;
    // Whoever loses the claim does nothing with the outcome.
    std::atomic<Phase> phase{Phase::kWaiting};
    Plinth::Ref<Plinth::System::ScheduledItem> timer;
    // List iterators stay valid while other elements are erased, so Untrack removes this entry
    // directly.
    std::list<Operation*>::iterator tracked;

    bool Claim(Phase outcome) {
        Phase expected = Phase::kWaiting;
        return phase.compare_exchange_strong(expected, outcome, std::memory_order_acq_rel);
    }
};

class Pool {
  public:
    void Configure(const Settings& given) {
        std::lock_guard<std::mutex> guard(lock);
        settings = given;
    }

    int64_t BoundUs() {
        std::lock_guard<std::mutex> guard(lock);
        return settings.boundUs;
    }

    // False when the queue is full.
    bool Enqueue(const std::shared_ptr<Operation>& operation) {
        std::lock_guard<std::mutex> guard(lock);
        // Only operations waiting for a thread count here: with a limit of 1024 and 16 stuck
        // threads, inProgress can reach 1040.
        if (static_cast<int>(queue.size()) >= settings.queueLimit) {
            ++refused;
            return false;
        }
        // Threads start on the first enqueue, so a thread count configured after that has no
        // effect.
        StartThreads();
        // An operation's age is measured from enqueue, not from when a thread takes it.
        operation->startUs = GetMonotonicTime();
        operation->tracked = inProgress.insert(inProgress.end(), operation.get());
        queue.push_back(operation);
        wake.notify_one();
        return true;
    }

    void CountExpired() {
        std::lock_guard<std::mutex> guard(lock);
        ++endedByBound;
    }

    State Read() {
        std::lock_guard<std::mutex> guard(lock);
        State state;
        state.inProgress = static_cast<int>(inProgress.size());
        if (!inProgress.empty()) {
            state.oldestAgeUs = GetMonotonicTime() - inProgress.front()->startUs;
            state.oldest = inProgress.front()->what;
        }
        state.endedByBound = endedByBound;
        state.refused = refused;
        return state;
    }

  private:
    // Caller holds the lock.
    void StartThreads() {
        if (started)
            return;
        started = true;
        for (int i = 0; i < settings.threads; ++i) {
            // They run until the process ends: one stuck in the file system cannot be joined.
            std::thread([this, i] { Run(i); }).detach();
        }
    }

    void Run(int index) {
        pthread_setname_np(pthread_self(), ("tessad-io-" + std::to_string(index)).c_str());
        for (;;) {
            std::shared_ptr<Operation> operation = Take();
            // One whose bound passed while it queued has no one left to answer.
            if (operation->phase.load(std::memory_order_acquire) == Phase::kWaiting)
                operation->work();
            // Untracked before the claim, so once `done` runs the status no longer counts the
            // operation.
            Untrack(*operation);
            // Fails when the timer or RunAndWait already claimed kExpired; the late result is then
            // dropped.
            if (operation->Claim(Phase::kAnswered))
                Deliver(operation);
        }
    }

    std::shared_ptr<Operation> Take() {
        std::unique_lock<std::mutex> guard(lock);
        wake.wait(guard, [this] { return !queue.empty(); });
        std::shared_ptr<Operation> operation = std::move(queue.front());
        queue.pop_front();
        return operation;
    }

    void Untrack(Operation& operation) {
        std::lock_guard<std::mutex> guard(lock);
        inProgress.erase(operation.tracked);
    }

    static void Deliver(const std::shared_ptr<Operation>& operation) {
        if (operation->timer)
            operation->timer->Cancel();
        if (operation->done)
            GetThreadPool().QueueOnLoop(operation->loop, std::move(operation->done));
    }

    std::mutex lock;
    std::condition_variable wake;
    Settings settings;
    bool started = false;
    std::deque<std::shared_ptr<Operation>> queue;
    std::list<Operation*> inProgress;  // in the order they were submitted
    uint64_t endedByBound = 0;
    uint64_t refused = 0;
};

Pool& GetPool() {
    // Never deleted.
    static Pool* pool = new Pool();  // its threads outlive every static destructor
    return *pool;
}

}  // namespace

void Configure(const Settings& settings) {
    GetPool().Configure(settings);
}

int64_t GetBoundUs() {
    return GetPool().BoundUs();
}

bool Submit(std::string what, std::function<void()> work, std::function<void()> done,
            std::function<void(int64_t waitedUs)> expired) {
    auto operation = std::make_shared<Operation>();
    operation->what = std::move(what);
    operation->work = std::move(work);
    operation->done = std::move(done);
    operation->expired = std::move(expired);
    operation->loop = Plinth::System::ThreadPool::CurrentLoop();
    // Armed before the work can finish, so that an answer always finds the timer to cancel.
    std::weak_ptr<Operation> watched = operation;
    // The timer holds only a weak reference. Once the operation is delivered and released, the
    // timer's lock fails and it returns without acting.
    GetThreadPool().Schedule(
        [watched] {
            std::shared_ptr<Operation> late = watched.lock();
            if (!late || !late->Claim(Phase::kExpired))
                return;
            GetPool().CountExpired();
            auto expired = std::move(late->expired);
            // Releases `done`'s captures now, while the worker may still hold the operation; the
            // worker cannot touch `done` after losing the claim.
            late->done = nullptr;
            expired(GetMonotonicTime() - late->startUs);
        },
        GetBoundUs(), operation->timer);
    if (GetPool().Enqueue(operation))
        return true;
    // A refused operation is never run, and cancelling keeps `expired` from firing later.
    operation->timer->Cancel();
    return false;
}

bool Run(std::string what, std::function<void()> work) {
    auto operation = std::make_shared<Operation>();
    operation->what = std::move(what);
    operation->work = std::move(work);
    // There is no timer and no `done`: the worker claims kAnswered and Deliver does nothing.
    return GetPool().Enqueue(operation);
}

bool RunAndWait(std::string what, std::function<void()> work, int64_t boundUs) {
    struct Finish {
        std::mutex lock;
        std::condition_variable finished;
        bool done = false;
    };
    auto finish = std::make_shared<Finish>();
    auto operation = std::make_shared<Operation>();
    operation->what = std::move(what);
    // `finish` is shared so that a waiter that gave up does not free what the worker still writes.
    operation->work = [finish, work = std::move(work)] {
        work();
        std::lock_guard<std::mutex> guard(finish->lock);
        finish->done = true;
        finish->finished.notify_all();
    };
    if (!GetPool().Enqueue(operation))
        return false;
    std::unique_lock<std::mutex> guard(finish->lock);
    // The predicate guards against spurious wakeups, and the return value is the predicate's.
    if (finish->finished.wait_for(guard, std::chrono::microseconds(boundUs),
                                  [&] { return finish->done; })) {
        return true;
    }
    // The storage may have answered just as the wait gave up.
    if (!operation->Claim(Phase::kExpired))
        return true;
    GetPool().CountExpired();
    return false;
}

State Read() {
    return GetPool().Read();
}

}  // namespace Tessary::IoPool
