// The VM's side of the control socket, for operators' tools and tests: blocking, one connection
// at a time, every wait bounded. Each access-state request is handed to the handler and
// acknowledged with the code it returns.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace Tamber {

class VmEndpoint {
  public:
    // Returns the acknowledgement code: 0 accepted, anything else a refusal.
    using NotifyHandler = std::function<uint8_t(bool accessible)>;

    // Listens on socketPath, replacing a socket file left there. Throws std::system_error.
    explicit VmEndpoint(std::string socketPath);
    ~VmEndpoint();
    VmEndpoint(const VmEndpoint&) = delete;
    VmEndpoint& operator=(const VmEndpoint&) = delete;

    // Waits up to waitMs for a connection and serves it until the peer closes, sends anything
    // the protocol does not allow, or stays silent for idleMs. False when no connection came.
    bool ServeOne(int waitMs, int idleMs, const NotifyHandler& handler);

    const std::string& Path() const { return socketPath; }

  private:
    std::string socketPath;
    int listener = -1;
};

}  // namespace Tamber
