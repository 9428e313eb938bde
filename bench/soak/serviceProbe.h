// What the soak watches of the service from outside: whether the process is still alive, and its
// descriptor count and resident memory, read from /proc.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace Tessary::Soak {

struct ServiceFigures {
    size_t descriptors = 0;
    size_t socketDescriptors = 0;  // of those, sockets (connections and the listener)
    uint64_t rssKiB = 0;
};

class ServiceProbe {
  public:
    explicit ServiceProbe(pid_t pid) : pid(pid) {}

    // False once the process has ended, also while it is an unreaped zombie.
    bool IsAlive() const;
    // Nothing when the process has gone.
    std::optional<ServiceFigures> Figures() const;

  private:
    pid_t pid;
};

}  // namespace Tessary::Soak
