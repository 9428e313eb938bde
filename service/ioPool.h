// The service's threading model.
//
// Event loops (Plinth's workers, one per core) run every connection: reading requests, the
// access rules, answers, timers, the status socket and the signal pipe. A loop only ever does
// work that cannot block, because one blocked loop stops every connection it owns and, with a
// loop per core, two of them stop the service.
//
// Whatever may wait on storage runs on this pool of I/O threads instead: finding the resource
// directory and file beneath the root, the stat, opening the file, the cache lookup and, for a
// repository on storage that can hang (network or FUSE file systems), every read of the file
// during the transfer. The work is handed to the pool from the connection's loop and its result
// is handed back to that same loop, which goes on with the request as if it had done the work
// itself. The pool has a fixed number of threads and a bounded queue: when storage hangs, the
// threads it holds stay held, new work queues up to the bound and is then refused at once (the
// request fails on the service's side) instead of piling up without end.
//
// Each operation has a time bound, kept by a timer on the submitting loop: when the storage has
// not answered by then, the loop ends the request as a failure on the service's side and the
// thread's late result is thrown away when it comes. Everything that does not need the stalled
// storage (other resources, cache hits, refusals, delayed answers, status, signals) goes on.
//
// Where the storage is local (the root's file system is a local one, checked once per root),
// its operations run inline on the loop: they wait only on a local disk, measured as cheaper
// than the hand-off. Copies written through to the cache run on the cache's copy threads. A
// reload's own opening of the root runs here with the same bound (RunAndWait); the status
// document's look at the root runs here too, and the document waits for it at most a second
// (Run; rootCheck.h).
//
// Threads: every member may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace Tessary::IoPool {

struct Settings {
    static constexpr int kDefaultThreads = 16;
    static constexpr int kDefaultQueueLimit = 1024;
    static constexpr int64_t kDefaultBoundSeconds = 30;

    int threads = kDefaultThreads;
    int queueLimit = kDefaultQueueLimit;  // operations waiting for a thread
    int64_t boundUs = kDefaultBoundSeconds * 1'000'000;
};

// Takes effect before the first operation starts the threads (the bound also later).
void Configure(const Settings& settings);
int64_t GetBoundUs();

// Runs `work` on an I/O thread, then `done` on the calling loop. When the bound passes first,
// `expired` runs on that loop instead (with the time waited) and `done` is dropped there, so
// whatever it holds (the request, its connection) goes at once; `work`'s own captures go when
// the storage finally answers. `what` names the operation (a path) in the status. False when
// the queue is full: nothing runs and the caller fails the request.
bool Submit(std::string what, std::function<void()> work, std::function<void()> done,
            std::function<void(int64_t waitedUs)> expired);

// Runs `work` on an I/O thread and nothing after it, for work that hands on its own result and
// keeps a bound of its own. False when the queue is full.
bool Run(std::string what, std::function<void()> work);

// For a thread that may wait (never a loop): runs `work` on an I/O thread and waits for it at
// most `boundUs`. False when it did not finish in time (or could not be queued); `work` then
// must hold everything it touches.
bool RunAndWait(std::string what, std::function<void()> work, int64_t boundUs);

struct State {
    int inProgress = 0;  // submitted and not yet answered by the storage, stuck ones too
    int64_t oldestAgeUs = 0;
    std::string oldest;  // what the oldest of them is
    uint64_t endedByBound = 0;
    uint64_t refused = 0;  // queue full
};
State Read();

}  // namespace Tessary::IoPool
