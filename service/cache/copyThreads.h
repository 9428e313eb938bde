// Threads of their own for the cache's bulk work on copies. Writing a copy costs about as much
// CPU as sending the same content to the client; done in turn with the sending on the worker
// that sends, it would make a written-through transfer take twice as long as one from the
// cache. On these threads the copy is written while the worker goes on sending, and the pages
// of evicted copies are freed while the request that needed the room goes on. They are no
// pool workers: a job may wait on the disk without holding up any client.
#pragma once

#include <functional>

namespace Tessary::CopyThreads {

// Runs the job on one of the copy threads (as many as the pool has workers, started at the
// first job), after the jobs queued before it. A job that takes long should do a part and
// queue the rest, so that the copies of concurrent transfers advance together.
void Queue(std::function<void()> job);

}  // namespace Tessary::CopyThreads
