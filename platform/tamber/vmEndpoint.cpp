/*
 * Serves the VM's side of the control socket. The constructor binds and listens on a Unix stream
 * socket. ServeOne accepts one connection and reads its bytes into a FrameDecoder. AnswerRequests
 * turns each whole request into one handler call and an acknowledgement carrying the same request
 * id. Each wait goes through WaitReadable, so a silent peer ends the connection after idleMs.
 */
#include "platform/tamber/vmEndpoint.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/tamber/tamberWire.h"
#include "platform/util/uniqueDescriptor.h"

namespace Tamber {
namespace {

bool WaitReadable(int fd, int timeoutMs) {
    pollfd watched{fd, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&watched, 1, timeoutMs);
    } while (ready < 0 && errno == EINTR && timeoutMs < 0);
    return ready > 0;
}

bool SendAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // With MSG_NOSIGNAL, a peer that has closed makes send fail with EPIPE instead of raising
        // SIGPIPE in the process.
        ssize_t sent = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        done += static_cast<size_t>(sent);
    }
    return true;
}

// Answers every whole request in the decoder; false when the stream must end.
bool AnswerRequests(int fd, Wire::FrameDecoder& decoder, const VmEndpoint::NotifyHandler& handler) {
    for (;;) {
        Wire::Frame frame;
        switch (decoder.Next(frame)) {
            case Wire::FrameDecoder::Status::NeedMore:
                return true;
            case Wire::FrameDecoder::Status::Malformed:
                return false;
            case Wire::FrameDecoder::Status::Frame:
                break;
        }
        if (!Wire::IsValidNotify(frame))
            return false;
        // The payload byte exists because IsValidNotify, as declared, admits only one-byte
        // payloads.
        uint8_t code = handler(frame.payload[0] == 1);
        // The request id is echoed so the client can pair the acknowledgement with its request.
        std::string answer = Wire::Encode({Wire::FrameType::Acknowledge, frame.requestId,
                                           std::string(1, static_cast<char>(code))});
        if (!SendAll(fd, answer))
            return false;
    }
}

}  // namespace

VmEndpoint::VmEndpoint(std::string path) : socketPath(std::move(path)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // One byte of sun_path must stay free for the terminator, which memcpy copies with size() + 1.
    if (socketPath.size() >= sizeof address.sun_path)
        throw std::system_error(ENAMETOOLONG, std::generic_category(), socketPath);
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    struct stat existing {};
    // lstat does not follow links, so only a socket file itself is removed; anything else stays
    // where it is, and bind then fails on it.
    if (::lstat(socketPath.c_str(), &existing) == 0 && S_ISSOCK(existing.st_mode))
        ::unlink(socketPath.c_str());
    listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0)
        throw std::system_error(errno, std::generic_category(), "socket");
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 8) != 0) {
        // The destructor does not run for a constructor that throws, so the listener is closed
        // here.
        int error = errno;
        ::close(listener);
        throw std::system_error(error, std::generic_category(), "listen on " + socketPath);
    }
}

VmEndpoint::~VmEndpoint() {
    ::close(listener);
    ::unlink(socketPath.c_str());
}

bool VmEndpoint::ServeOne(int waitMs, int idleMs, const NotifyHandler& handler) {
    if (!WaitReadable(listener, waitMs))
        return false;
    UniqueDescriptor connection(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (connection.Get() < 0)
        return false;
    Wire::FrameDecoder decoder;
    char buffer[256];
    while (WaitReadable(connection.Get(), idleMs)) {
        ssize_t received = ::recv(connection.Get(), buffer, sizeof buffer, 0);
        if (received < 0 && errno == EINTR)
            continue;
        // Zero bytes means the peer closed. In either case the connection closes when the
        // connection object goes out of scope.
        if (received <= 0)
            break;
        decoder.Feed(std::string_view(buffer, static_cast<size_t>(received)));
        if (!AnswerRequests(connection.Get(), decoder, handler))
            break;
    }
    return true;
}

}  // namespace Tamber
