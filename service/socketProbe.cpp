/*
 * Tells whether a listener is live on a UNIX socket path by connecting to it. The ProbeSocket
 * guard closes the probe's descriptor on every return and throw.
 */
#include "service/socketProbe.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/plinth/exception.h"

namespace Tessary {
namespace {

class ProbeSocket {
  public:
    // Non-blocking so that connect never waits on a full backlog but fails with EAGAIN;
    // close-on-exec keeps the probe out of child processes.
    ProbeSocket() : descriptor(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {}
    ~ProbeSocket() {
        if (descriptor >= 0)
            ::close(descriptor);
    }
    ProbeSocket(const ProbeSocket&) = delete;
    ProbeSocket& operator=(const ProbeSocket&) = delete;

    const int descriptor;
};

}  // namespace

bool AnotherServiceListensOn(const std::string& path) {
    sockaddr_un address{};
    // sun_path must also hold a terminating zero, so a path that fills it entirely is rejected
    // too.
    if (path.size() >= sizeof address.sun_path)
        return false;  // creating the socket reports the unusable path
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    ProbeSocket probe;
    if (probe.descriptor < 0)
        throw Plinth::SystemException(errno, "Failed to probe the socket " + path);
    if (::connect(probe.descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) ==
        0)
        return true;
    // Any other failure, such as ECONNREFUSED or ENOENT, means nothing is listening.
    return errno == EAGAIN;
}

}  // namespace Tessary
