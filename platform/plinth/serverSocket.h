// A listening UNIX-domain socket with asynchronous accepts, one at a time on each worker.
// Threads: any.
#pragma once

#include <functional>

#include "platform/plinth/exception.h"
#include "platform/plinth/object.h"
#include "platform/plinth/stream.h"

namespace Plinth::System {

class ServerSocket : public ObjectImpl {
  public:
    // Exactly one of the exception and the stream is set. After Close the pending accept
    // completes with a CanceledException.
    using AcceptCallback = std::function<void(ServerSocket*, const Exception*, Stream*)>;

    // Accepts one connection on the calling worker (from any other thread: on the workers in
    // turn); the callback and the new stream's work run on that worker, never nested in the
    // call. Each worker has at most one accept pending. One worker watches the socket, so a
    // connection wakes one worker; the others are handed connections when more than one
    // waits, and look for themselves while the watching worker is busy. A caller that pauses
    // after a failure costs nothing. An accept fails for lack of descriptors only while a
    // connection waits for one.
    virtual void AsyncAccept(AcceptCallback callback) = 0;
    virtual void Close() = 0;
    virtual const std::string& GetPath() const = 0;
};

}  // namespace Plinth::System
