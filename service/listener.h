// Owns the service's UNIX-domain socket, keeps one accept pending on it on every worker and hands
// every accepted connection to a new Dispatcher on the worker that accepted it, unless its client
// process already holds too many connections without a whole request.
//
// Threads: constructed and started on the main thread during start-up; AcceptConnCb runs on the
// worker whose accept completed, several at once; GetPath from any thread.
#pragma once

#include <atomic>
#include <string>

#include "platform/plinth/log.h"
#include "platform/plinth/object.h"
#include "platform/plinth/serverSocket.h"
#include "service/pendingConnections.h"

namespace Tessary {

class Listener : public Plinth::ObjectImpl {
  public:
    // After an accept failed for lack of descriptors or memory, the next one waits this long
    // instead of failing again at once in a tight loop.
    static constexpr int64_t kResourceShortagePauseUs = 100000;

    // Serves on the socket the service manager passed, or else creates the socket at the
    // configured path, replacing a stale one. Throws when the passed socket is not that, or
    // when another service accepts connections there.
    Listener();
    void Start();
    // Takes no new connection from now on; any thread. A socket the service manager passed
    // stays open there, so connections made meanwhile wait in its queue for the next instance.
    void StopAccepting();
    // Where the service listens: the path at start-up, which a reload never moves.
    const std::string& GetPath() const { return path; }
    void AcceptConnCb(Plinth::System::ServerSocket* socket, const Plinth::Exception* error,
                      Plinth::System::Stream* stream);

  private:
    ~Listener() override;
    void CreateSocket();
    void AdoptPassedSocket(int descriptor);
    void IssueAccept();
    void IssueAcceptAfterFailure(const Plinth::Exception& error);

    std::string path;
    std::atomic<bool> acceptsEnded{false};  // each worker's last accept reports the close
    Plinth::Ref<Plinth::System::ServerSocket> serverSocket;
    Plinth::Ref<PendingConnections> pending;
    Plinth::Ref<Plinth::Service::Logger> logger;
};

}  // namespace Tessary
