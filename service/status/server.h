// The operator's window into the running service: a second UNIX socket, open to the service's
// own user only, that writes one JSON document of the service's state to each connection and
// closes it. It reads nothing from its clients, bounds how long a document may take to go out
// and how many connections it serves at once, so a local process cannot use it to hold the
// service's workers or descriptors.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <string>

#include "platform/plinth/log.h"
#include "platform/plinth/object.h"
#include "platform/plinth/serverSocket.h"

namespace Tessary {

class StatusServer : public Plinth::ObjectImpl {
  public:
    // Connections served at once; more are closed at once without a document.
    static constexpr int kMaxConnections = 4;
    // The whole document must be taken within this time.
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
    void SendDocument(Plinth::System::Stream& stream);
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
