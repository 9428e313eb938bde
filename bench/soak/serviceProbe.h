// What the soak watches of the service from outside: whether the process is still alive, and its
// descriptor count and resident memory, read from /proc.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Tessary::Soak {

struct ServiceFigures {
    size_t descriptors = 0;
    size_t socketDescriptors = 0;  // of those, sockets (connections and the listener)
    // Of those, directories and cache copies that the service keeps open for later requests
    // (a bounded number): they are no leak.
    size_t keptForReuse = 0;
    uint64_t rssKiB = 0;
};

class ServiceProbe {
  public:
    // `keptUnder`: the directories below which an open descriptor counts as kept for reuse.
    ServiceProbe(pid_t pid, std::vector<std::string> keptUnder)
        : pid(pid), keptUnder(std::move(keptUnder)) {}

    // False once the process has ended, also while it is an unreaped zombie.
    bool IsAlive() const;
    // Nothing when the process has gone.
    std::optional<ServiceFigures> Figures() const;

  private:
    bool IsKeptForReuse(const std::string& target) const;

    pid_t pid;
    std::vector<std::string> keptUnder;
};

}  // namespace Tessary::Soak
