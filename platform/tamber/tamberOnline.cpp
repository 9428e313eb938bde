// Online clients: one connection to a VM's control socket, driven by the poll loop. Every
// member below is guarded by the client's lock, which the poll loop also takes around each of
// the client's callbacks; a call's result is queued for delivery, so that the caller's code
// never runs under that lock.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "platform/poll/poll.h"
#include "platform/tamber/tamber.h"
#include "platform/tamber/tamberEvents.h"
#include "platform/tamber/tamberWire.h"

// Poll registration ids are 0 when nothing is registered, and fd is -1 when there is no socket;
// Finish and CloseSocket restore both.
struct TamberOnline {
    // The lock is shared with the client's poll registrations, so the loop can still hold it after
    // TamberOnline_Free has deleted the client.
    PollLock lock = std::make_shared<std::mutex>();
    TamberLimits limits;
    std::string socketPath;
    int fd = -1;
    int state = kTamberStateDisconnected;
    // The outstanding call, if any.
    TamberCallback callback = nullptr;
    void* callbackData = nullptr;
    // Used only in the text of a result ended by a disconnect.
    const char* callName = "";
    PollCallbackId deadline = 0;
    PollCallbackId connectRetry = 0;
    PollCallbackId readable = 0;
    PollCallbackId writable = 0;
    // Increased for each RPC, so an acknowledgement must echo the current call's id.
    uint32_t requestId = 0;
    // Bytes not yet sent; Flush erases each sent prefix.
    std::string outgoing;
    Tamber::Wire::FrameDecoder incoming;
};

namespace {

using Tamber::Wire::FrameDecoder;

// A listener with a full queue refuses at once (EAGAIN) instead of completing later; the
// connect is tried again at this interval until the connect limit.
constexpr int64_t kConnectRetryUs = 20'000;
// One readable callback reads at most this many bytes; the periodic registration calls again for
// the rest.
constexpr size_t kReadChunk = 256;

// For example, 5'000'000 gives "5 s", 1'500'000 gives "1500 ms" and 250 gives "0 ms".
std::string DescribeLimit(int64_t us) {
    if (us % 1'000'000 == 0)
        return std::to_string(us / 1'000'000) + " s";
    return std::to_string(us / 1000) + " ms";
}

// Accepts 0 and always leaves the id at 0, so calling it twice does no harm.
void RemoveRegistration(PollCallbackId& id) {
    if (id != 0)
        Poll_CB_Remove(id);
    id = 0;
}

// Resets fd to -1, so a second call closes nothing.
void CloseSocket(TamberOnline& client) {
    if (client.fd >= 0)
        ::close(client.fd);
    client.fd = -1;
}

// Ends the outstanding call: the client moves to nextState (closing the socket when that is
// disconnected) and the result is queued for the caller.
void Finish(TamberOnline& client, int code, std::string text, int nextState) {
    // Every registration goes first, so none of this call's callbacks runs after the call has
    // ended.
    RemoveRegistration(client.deadline);
    RemoveRegistration(client.connectRetry);
    RemoveRegistration(client.readable);
    RemoveRegistration(client.writable);
    // Connected and Broken keep the socket open; only Disconnected closes it.
    client.state = nextState;
    if (nextState == kTamberStateDisconnected)
        CloseSocket(client);
    // Clearing the callback marks the call as ended, so DisconnectLocked will not end it a second
    // time.
    TamberCallback callback = std::exchange(client.callback, nullptr);
    void* data = std::exchange(client.callbackData, nullptr);
    // The result is queued rather than called, because every caller of Finish holds the client's
    // lock.
    Tamber::Internal::PostResult(callback, data, code, std::move(text));
}

// For example: "Cannot connect to /run/vm.sock: Connection refused". The socket is closed.
void FailConnect(TamberOnline& client, int code, const std::string& why) {
    Finish(client, code, "Cannot connect to " + client.socketPath + ": " + why,
           kTamberStateDisconnected);
}

// Broken keeps the socket but rejects new RPCs and connects, since those need Connected or
// Disconnected; only a disconnect leaves this state.
void FailCall(TamberOnline& client, int code, const std::string& why) {
    Finish(client, code, why, kTamberStateBroken);
}

// A one-shot timer is gone once it has fired, so its id is cleared first and Finish will not
// remove it. In any state other than Connecting or Calling, it does nothing.
void OnDeadline(void* data) {
    auto& client = *static_cast<TamberOnline*>(data);
    client.deadline = 0;
    if (client.state == kTamberStateConnecting) {
        FailConnect(client, kTamberTimedOut,
                    "no connection within " + DescribeLimit(client.limits.connectUs));
    } else if (client.state == kTamberStateCalling) {
        FailCall(client, kTamberTimedOut,
                 "No answer from " + client.socketPath + " within " +
                     DescribeLimit(client.limits.rpcUs));
    }
}

void TryConnect(TamberOnline& client);

// The deadline armed by Begin still bounds the retries.
void OnConnectRetry(void* data) {
    auto& client = *static_cast<TamberOnline*>(data);
    client.connectRetry = 0;
    TryConnect(client);
}

// A non-blocking connect that becomes writable reports its outcome in SO_ERROR. If getsockopt
// itself fails, its errno is taken as the error.
void OnConnectWritable(void* data) {
    auto& client = *static_cast<TamberOnline*>(data);
    client.writable = 0;
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(client.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        error = errno;
    if (error != 0)
        FailConnect(client, kTamberConnectFailed, std::strerror(error));
    else
        Finish(client, kTamberOk, "", kTamberStateConnected);
}

void TryConnect(TamberOnline& client) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path plus its terminator must fit in sun_path, so a path of size N needs N+1 bytes.
    if (client.socketPath.size() >= sizeof address.sun_path) {
        FailConnect(client, kTamberConnectFailed, "the socket path is too long");
        return;
    }
    // The + 1 copies the terminating null as well.
    std::memcpy(address.sun_path, client.socketPath.c_str(), client.socketPath.size() + 1);
    // A connect that succeeds at once finishes without waiting for the loop.
    if (::connect(client.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        Finish(client, kTamberOk, "", kTamberStateConnected);
    } else if (errno == EINPROGRESS) {
        // One-shot and run under the client's lock; OnConnectWritable judges the outcome.
        client.writable = Poll_CB_Device(OnConnectWritable, &client, client.fd,
                                         PollDeviceEvent::Writable, false, client.lock);
    } else if (errno == EAGAIN) {
        client.connectRetry =
            Poll_CB_RTime(OnConnectRetry, &client, kConnectRetryUs, false, client.lock);
    } else {
        FailConnect(client, kTamberConnectFailed, std::strerror(errno));
    }
}

// Starts a call: records the caller and arms the step's time limit.
bool Begin(TamberOnline& client, TamberCallback callback, void* data, const char* name, int state,
           int64_t limitUs) {
    // The deadline is armed first. If it cannot be registered, the loop is not running: the result
    // is posted, and the client's state and callback stay unchanged.
    client.deadline = Poll_CB_RTime(OnDeadline, &client, limitUs, false, client.lock);
    if (client.deadline == 0) {
        Tamber::Internal::PostResult(callback, data, kTamberIoError,
                                     "The poll loop is not running");
        return false;
    }
    client.callback = callback;
    client.callbackData = data;
    client.callName = name;
    client.state = state;
    return true;
}

void OnReadable(void* data);

void Flush(TamberOnline& client);

// One-shot, so the id is cleared before Flush possibly registers a new one.
void OnWritable(void* data) {
    auto& client = *static_cast<TamberOnline*>(data);
    client.writable = 0;
    Flush(client);
}

// Sends until the buffer is empty. For example, with 10 bytes queued, a send of 4 leaves 6 and the
// loop tries again. EAGAIN waits for writability, and EPIPE or ECONNRESET count as the peer having
// closed. MSG_NOSIGNAL turns a closed peer into EPIPE instead of SIGPIPE.
void Flush(TamberOnline& client) {
    while (!client.outgoing.empty()) {
        ssize_t sent = ::send(client.fd, client.outgoing.data(), client.outgoing.size(),
                              MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            client.writable = Poll_CB_Device(OnWritable, &client, client.fd,
                                             PollDeviceEvent::Writable, false, client.lock);
            return;
        }
        if (sent < 0) {
            FailCall(
                client, errno == EPIPE || errno == ECONNRESET ? kTamberPeerClosed : kTamberIoError,
                std::string("Cannot send to ") + client.socketPath + ": " + std::strerror(errno));
            return;
        }
        client.outgoing.erase(0, static_cast<size_t>(sent));
    }
}

// Judges what has arrived; the call ends at the first whole frame or the first bad byte.
void TakeAnswer(TamberOnline& client) {
    Tamber::Wire::Frame frame;
    // Takes at most one frame. Bytes after it stay in the decoder until it is reset for the next
    // call.
    switch (client.incoming.Next(frame)) {
        case FrameDecoder::Status::NeedMore:
            return;
        case FrameDecoder::Status::Malformed:
            FailCall(client, kTamberProtocolError, "Malformed frame from " + client.socketPath);
            return;
        case FrameDecoder::Status::Frame:
            break;
    }
    // IsValidAcknowledge ensures exactly one payload byte, so reading payload[0] below stays in
    // range.
    if (!Tamber::Wire::IsValidAcknowledge(frame) || frame.requestId != client.requestId) {
        FailCall(client, kTamberProtocolError, "Unexpected frame from " + client.socketPath);
    } else if (frame.payload[0] != 0) {
        // A refusal still leaves the connection usable. The byte is cast to unsigned so that 0xFF
        // prints as 255 even where char is signed.
        Finish(client, kTamberRefused,
               "The VM at " + client.socketPath + " refused the call (code " +
                   std::to_string(static_cast<uint8_t>(frame.payload[0])) + ")",
               kTamberStateConnected);
    } else {
        Finish(client, kTamberOk, "", kTamberStateConnected);
    }
}

// Registered as periodic, so its id stays set until Finish removes it. EAGAIN and EINTR simply
// wait for the next readiness, and a read of 0 bytes is the end of the stream.
void OnReadable(void* data) {
    auto& client = *static_cast<TamberOnline*>(data);
    char buffer[kReadChunk];
    ssize_t received = ::recv(client.fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    if (received == 0 || (received < 0 && errno == ECONNRESET)) {
        FailCall(client, kTamberPeerClosed,
                 "The VM at " + client.socketPath + " closed the connection before answering");
        return;
    }
    if (received < 0) {
        FailCall(client, kTamberIoError,
                 "Cannot receive from " + client.socketPath + ": " + std::strerror(errno));
        return;
    }
    // NeedMore returns from TakeAnswer, and the next readable callback supplies the rest.
    client.incoming.Feed(std::string_view(buffer, static_cast<size_t>(received)));
    TakeAnswer(client);
}

// The caller must hold the client's lock. The close and the state reset below also cover a client
// with no outstanding call, such as one that is Connected or Broken.
void DisconnectLocked(TamberOnline& client) {
    if (client.callback != nullptr) {
        Finish(client, kTamberDisconnected,
               std::string("Disconnected while ") + client.callName + " was outstanding",
               kTamberStateDisconnected);
    }
    CloseSocket(client);
    client.state = kTamberStateDisconnected;
}

}  // namespace

// The socket path is copied now, so a later reload of the offline handle does not change this
// client. A limit of zero or less, or any flag, gives null.
TamberOnline* TamberOnline_InitNewEx(const TamberLimits* limits, const TamberOffline* offline,
                                     unsigned flags) {
    if (offline == nullptr || flags != 0)
        return nullptr;
    std::string socketPath = TamberOffline_GetSocketPath(offline);
    TamberLimits chosen = limits != nullptr ? *limits : TamberLimits{};
    if (socketPath.empty() || chosen.connectUs <= 0 || chosen.rpcUs <= 0)
        return nullptr;
    auto* client = new TamberOnline();
    client->limits = chosen;
    client->socketPath = socketPath;
    return client;
}

void TamberOnline_Free(TamberOnline* client) {
    if (client == nullptr)
        return;
    {
        // Holding the lock means no client callback is running while the registrations are
        // removed.
        std::lock_guard guard(*client->lock);
        DisconnectLocked(*client);
    }
    // No registration is left, and the poll loop takes the (shared) lock and checks that before
    // it would touch the client, so the client can go now.
    delete client;
}

void TamberOnline_ConnectOnlineLocal(TamberOnline* client, TamberCallback callback,
                                     void* callbackData, const char* configPath) {
    std::lock_guard guard(*client->lock);
    // A connect is allowed only from Disconnected; any other state is reported as it stands.
    if (client->state != kTamberStateDisconnected) {
        Tamber::Internal::PostInvalidState(callback, callbackData, client->state);
        return;
    }
    // The path is only checked for being non-empty here.
    if (configPath == nullptr || *configPath == '\0') {
        Tamber::Internal::PostResult(callback, callbackData, kTamberConnectFailed,
                                     "No VM configuration path");
        return;
    }
    // The deadline is armed before the socket exists, so every failure below ends through Finish,
    // which removes it.
    if (!Begin(*client, callback, callbackData, "ConnectOnlineLocal", kTamberStateConnecting,
               client->limits.connectUs))
        return;
    // Non-blocking, so connect cannot stall while the lock is held; TryConnect handles
    // EINPROGRESS.
    client->fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (client->fd < 0) {
        FailConnect(*client, kTamberIoError, std::strerror(errno));
        return;
    }
    TryConnect(*client);
}

void TamberOnlineRPC_ToolsNotifyTessaryAccessState(TamberOnline* client, TamberCallback callback,
                                                   void* callbackData, uint8_t accessible) {
    std::lock_guard guard(*client->lock);
    // Only one RPC at a time: while Calling, the state is reported back as invalid.
    if (client->state != kTamberStateConnected) {
        Tamber::Internal::PostInvalidState(callback, callbackData, client->state);
        return;
    }
    if (!Begin(*client, callback, callbackData, "ToolsNotifyTessaryAccessState",
               kTamberStateCalling, client->limits.rpcUs))
        return;
    // For example, after two calls the third frame carries request id 3.
    client->requestId += 1;
    // Any nonzero accessible value is sent as the byte 1.
    client->outgoing =
        Tamber::Wire::Encode({Tamber::Wire::FrameType::NotifyAccessState, client->requestId,
                              std::string(1, accessible != 0 ? '\1' : '\0')});
    // A fresh decoder drops any bytes left over from the previous answer.
    client->incoming = FrameDecoder();
    // Registered before Flush, so an answer that comes quickly is not missed; Finish removes it.
    client->readable = Poll_CB_Device(OnReadable, client, client->fd, PollDeviceEvent::Readable,
                                      true, client->lock);
    Flush(*client);
}

void TamberOnline_Disconnect(TamberOnline* client) {
    std::lock_guard guard(*client->lock);
    DisconnectLocked(*client);
}
