// The service manager's end of a notification socket, for tests of what the service tells it.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>

#include "platform/util/uniqueDescriptor.h"

namespace Tessary::TestSupport {

inline long long MonotonicMicroseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// A datagram socket bound to a path or to an abstract name, named the way NOTIFY_SOCKET names
// it ("@name" for an abstract one).
class NotifyManager {
  public:
    explicit NotifyManager(const std::string& notifyName)
        : socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        if (notifyName.empty() || notifyName.size() >= sizeof address.sun_path)
            return;
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, notifyName.data(), notifyName.size());
        if (notifyName.front() == '@')
            address.sun_path[0] = '\0';
        auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + notifyName.size());
        bound = ::bind(socket.Get(), reinterpret_cast<const sockaddr*>(&address), length) == 0;
    }

    bool Bound() const { return bound; }

    // The next message, or nothing when none arrives within `timeout` (0: none is queued).
    std::optional<std::string> Receive(
        std::chrono::milliseconds timeout = std::chrono::milliseconds(0)) const {
        pollfd ready{socket.Get(), POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(timeout.count())) != 1)
            return std::nullopt;
        char buffer[4096];
        ssize_t size = ::recv(socket.Get(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (size < 0)
            return std::nullopt;
        return std::string(buffer, static_cast<size_t>(size));
    }

  private:
    UniqueDescriptor socket;
    bool bound = false;
};

}  // namespace Tessary::TestSupport
