// A listening UNIX-domain socket with one-at-a-time asynchronous accepts.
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

    virtual void AsyncAccept(AcceptCallback callback) = 0;
    virtual void Close() = 0;
    virtual const std::string& GetPath() const = 0;
};

}  // namespace Plinth::System
