#include "service/status/systemdNotify.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>

#include "platform/util/uniqueDescriptor.h"

namespace Tessary::SystemdNotify {
namespace {

struct SocketAddress {
    sockaddr_un address{};
    socklen_t length = 0;
};

// An abstract name ('@' first) is the bytes after a leading NUL, and its length is exactly that
// of the name: a trailing NUL would make it another name.
std::optional<SocketAddress> NotifyAddress() {
    const char* variable = std::getenv("NOTIFY_SOCKET");
    if (variable == nullptr)
        return std::nullopt;
    std::string_view name(variable);
    SocketAddress result;
    if (name.size() < 2 || name.size() > sizeof result.address.sun_path ||
        (name.front() != '/' && name.front() != '@')) {
        return std::nullopt;
    }
    result.address.sun_family = AF_UNIX;
    std::memcpy(result.address.sun_path, name.data(), name.size());
    if (name.front() == '@') {
        result.address.sun_path[0] = '\0';
    } else if (name.size() == sizeof result.address.sun_path) {
        return std::nullopt;  // no room for the terminating NUL of a path
    }
    result.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    return result;
}

long long MonotonicMicroseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// `state`: newline-separated KEY=VALUE assignments.
bool Send(std::string_view state) {
    std::optional<SocketAddress> target = NotifyAddress();
    if (!target)
        return false;
    UniqueDescriptor socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket)
        return false;
    ssize_t sent = ::sendto(socket.Get(), state.data(), state.size(), MSG_NOSIGNAL,
                            reinterpret_cast<const sockaddr*>(&target->address), target->length);
    return sent == static_cast<ssize_t>(state.size());
}

}  // namespace

bool Ready() {
    return Send("READY=1");
}

// The state change and its status text go in one datagram, so that the manager never shows the
// last "serving ..." text on a unit that is reloading or stopping.
bool Reloading() {
    return Send("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(MonotonicMicroseconds()) +
                "\nSTATUS=reloading the configuration");
}

bool Stopping() {
    return Send("STOPPING=1\nSTATUS=stopping");
}

bool ExtendTimeout(std::chrono::microseconds more) {
    return Send("EXTEND_TIMEOUT_USEC=" + std::to_string(more.count()));
}

bool Status(std::string_view text) {
    std::string message("STATUS=");
    // The status is one line; a newline would start an assignment the manager would act on.
    for (char c : text)
        message += c == '\n' ? ' ' : c;
    return Send(message);
}

}  // namespace Tessary::SystemdNotify
