// The operator's window into the running service: a second UNIX socket, open to the service's
// own user only, that writes one document of the service's state to each connection and closes
// it: the JSON document, or the metrics when the client's first line asks for them
// ("openmetrics" or "prometheus"). A client that sends nothing gets the JSON document once it
// closes its side or the request deadline passes. It bounds how long a connection may take and
// how many it serves at once, so a local process cannot use it to hold the service's workers or
// descriptors. Accepts, reads and writes complete on the event loops, the look at the
// repository root on an I/O thread (rootCheck.h); the connection count is atomic and everything
// else is fixed at construction.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include "platform/plinth/log.h"
#include "platform/plinth/object.h"
#include "platform/plinth/serverSocket.h"

namespace Tessary {

class StatusServer : public Plinth::ObjectImpl {
  public:
    // Connections served at once; more are closed at once without a document.
    static constexpr int kMaxConnections = 4;
    // The request line must come, and the whole document be taken, within these times.
    static constexpr int64_t kReadDeadlineUs = 2000000;
    static constexpr int64_t kWriteDeadlineUs = 2000000;

    // Creates the socket (mode 0600) at the path, replacing a stale one, and starts accepting.
    // Throws Plinth::Exception when it cannot, or when another service answers there.
    explicit StatusServer(std::string path);
    // Stops accepting and removes the socket file, unless another service has put its own there.
    void Close();
    const std::string& GetPath() const { return path; }

  private:
    ~StatusServer() override;
    void IssueAccept();
    void OnAccept(const Plinth::Exception* error, Plinth::System::Stream* stream);
    void ReadRequest(Plinth::System::Stream& stream);
    // The JSON document waits (briefly, see rootCheck.h) for a look at the repository root.
    void SendDocument(Plinth::System::Stream& stream, std::string_view request);
    void Deliver(Plinth::System::Stream& stream, const std::function<std::string()>& build);
    void OnSent(Plinth::System::Stream& stream, const Plinth::Exception* failure);
    void Finish(Plinth::System::Stream& stream);

    const std::string path;
    Plinth::Ref<Plinth::Service::Logger> logger;
    Plinth::Ref<Plinth::System::ServerSocket> serverSocket;
    dev_t socketDevice = 0;
    ino_t socketInode = 0;
    std::atomic<int> openConnections{0};
};

}  // namespace Tessary
