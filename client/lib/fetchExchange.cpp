/*
 * Runs one fetch as a state machine over a non-blocking UNIX socket. The constructor starts
 * connecting, and each Continue advances whichever of ConnectRetry, Connecting, Sending or
 * Receiving the exchange is in, moving on to the next step within the same call when that step
 * needs no wait. Send hands over to Receive once the whole request is out. Receive feeds the
 * shared ResponseParser, whose result is also where Finish writes connect and send failures. Every
 * bit of progress pushes the deadline forward, so the time-out bounds each wait rather than the
 * whole exchange.
 */
#include "client/lib/fetchExchange.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace Tessary::Client {
namespace {

// Largest read per recv; Wanted may shrink it so that no read goes past the end of the content.
constexpr size_t kChunkSize = 64 * 1024;
// Reads per Continue, so that one large answer does not starve the owner's other work; the
// socket stays readable and the owner's next wait returns at once.
constexpr int kReadsPerTurn = 16;

// A closed or reset peer, which sending and reading treat as the service ending the exchange
// rather than as an I/O error.
bool IsPeerGone(int error) {
    return error == EPIPE || error == ECONNRESET;
}

IoResult Failure(int error) {
    return {IoStatus::Error, 0, error};
}

}  // namespace

FetchExchange::FetchExchange(const std::string& socketPath, std::string encodedRequest,
                             ResponseHandler& handler, int timeoutMs)
    : socketPath(socketPath),
      request(std::move(encodedRequest)),
      parser(handler),
      timeout(timeoutMs) {
    // The deadline is set before the first attempt, and a refused attempt that goes to
    // ConnectRetry does not move it, so all retries together are bounded by one time-out.
    Progressed();
    TryConnect();
}

int FetchExchange::Descriptor() const {
    // In ConnectRetry the stream is closed; poll ignores a negative descriptor, so the owner's
    // wait is then only the WaitMs sleep.
    return state == State::ConnectRetry || state == State::Done ? -1 : stream.Descriptor();
}

short FetchExchange::Events() const {
    switch (state) {
        case State::Connecting:
        case State::Sending:
            return POLLOUT;
        case State::Receiving:
            return POLLIN;
        case State::ConnectRetry:
        case State::Done:
            break;
    }
    return 0;
}

int FetchExchange::WaitMs() const {
    if (state == State::Done) {
        return 0;
    }
    // Rounds up so a wait never ends just before its end point: 250.3 ms left gives 251, and a
    // point already passed gives 0.
    auto now = Clock::now();
    auto until = [now](Clock::time_point end) {
        return static_cast<int>(
            std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(end - now).count()));
    };
    // With no time-out the wait is unbounded (-1), except that ConnectRetry takes the retry time;
    // with one it is the sooner of the two, e.g. min(251, 10) = 10.
    int waitMs = timeout.count() > 0 ? until(deadline) : -1;
    if (state == State::ConnectRetry) {
        int retryMs = until(retryAt);
        waitMs = waitMs < 0 ? retryMs : std::min(waitMs, retryMs);
    }
    return waitMs;
}

void FetchExchange::Continue() {
    switch (state) {
        case State::ConnectRetry:
            if (Clock::now() >= retryAt) {
                TryConnect();
            }
            break;
        case State::Connecting:
            FinishConnect();
            break;
        case State::Sending:
            Send();
            break;
        case State::Receiving:
            Receive();
            break;
        case State::Done:
            return;
    }
    // Checked after the step, so a step that made progress has already moved the deadline. A
    // time-out while receiving goes through the parser so the detail names the part of the
    // response it stopped in; earlier states finish directly.
    if (state != State::Done && TimeIsUp()) {
        if (state == State::Receiving) {
            parser.Stopped({IoStatus::TimedOut});
            state = State::Done;
            stream.Close();
        } else {
            Finish(FetchOutcome::TimedOut, state == State::Sending
                                               ? "sending the request: timed out"
                                               : "connecting to " + socketPath + ": timed out");
        }
    }
}

void FetchExchange::TryConnect() {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path needs room for the terminating null, so a path exactly as long as sun_path is
    // refused too.
    if (socketPath.size() >= sizeof address.sun_path) {
        return Finish(FetchOutcome::ConnectFailed,
                      "connecting to " + socketPath + ": " + Failure(ENAMETOOLONG).Describe());
    }
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    // Non-blocking, so connect returns EINPROGRESS instead of waiting, and FinishConnect collects
    // the result later.
    UnixStream connecting(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!connecting.IsOpen()) {
        return Finish(FetchOutcome::ConnectFailed,
                      "connecting to " + socketPath + ": " + Failure(errno).Describe());
    }
    int connected = ::connect(connecting.Descriptor(), reinterpret_cast<const sockaddr*>(&address),
                              sizeof address);
    int error = connected == 0 ? 0 : errno;
    // Kept even while connecting is in progress, since this descriptor is what the owner polls for
    // POLLOUT.
    stream = std::move(connecting);
    if (error == 0) {
        state = State::Sending;
        Progressed();
        // An immediate connection goes straight on to sending, within the same call.
        Send();
    } else if (error == EINPROGRESS) {
        state = State::Connecting;
    } else if (error == EAGAIN) {
        // The listener's queue is full; a UNIX socket cannot wait for room, so try again soon.
        stream.Close();
        state = State::ConnectRetry;
        // The socket was closed above; the next TryConnect makes a new one.
        retryAt = Clock::now() + kConnectRetry;
    } else {
        Finish(FetchOutcome::ConnectFailed,
               "connecting to " + socketPath + ": " + Failure(error).Describe());
    }
}

void FetchExchange::FinishConnect() {
    int error = 0;
    socklen_t length = sizeof error;
    // Writability after a non-blocking connect only says it finished; SO_ERROR says whether it
    // succeeded. A failing getsockopt counts as a failed connect, with its own errno.
    if (::getsockopt(stream.Descriptor(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        error = errno;
    }
    if (error != 0) {
        return Finish(FetchOutcome::ConnectFailed,
                      "connecting to " + socketPath + ": " + Failure(error).Describe());
    }
    state = State::Sending;
    Progressed();
    Send();
}

void FetchExchange::Send() {
    // sent is kept across calls, so a send cut short by EAGAIN resumes at the same byte once the
    // socket is writable again.
    while (sent < request.size()) {
        // MSG_NOSIGNAL turns a vanished peer into EPIPE instead of SIGPIPE.
        ssize_t n =
            ::send(stream.Descriptor(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n >= 0) {
            sent += static_cast<size_t>(n);
            Progressed();
        } else if (errno == EAGAIN) {
            return;
        } else if (errno == EINTR) {
            continue;
        } else if (IsPeerGone(errno)) {
            // A service that closed before taking the whole request has still ended the
            // exchange in its own way, which reading tells (normally as closed without a
            // response).
            break;
        } else {
            return Finish(FetchOutcome::IoError,
                          "sending the request: " + Failure(errno).Describe());
        }
    }
    // Reached when all bytes are out or the peer is gone; in both cases the response is read next.
    state = State::Receiving;
    Progressed();
    Receive();
}

void FetchExchange::Receive() {
    buffer.resize(kChunkSize);
    // At most kReadsPerTurn reads per call, and an EINTR uses up a turn too. Once the content is
    // complete, Wanted offers the full chunk, so the next read can find the end of stream or
    // surplus bytes.
    for (int turn = 0; turn < kReadsPerTurn && !parser.Done(); ++turn) {
        ssize_t n = ::recv(stream.Descriptor(), buffer.data(), parser.Wanted(buffer.size()), 0);
        if (n > 0) {
            Progressed();
            parser.Feed(std::string_view(buffer.data(), static_cast<size_t>(n)));
        } else if (n == 0) {
            parser.EndOfStream({IoStatus::EndOfStream});
        } else if (IsPeerGone(errno)) {
            // A peer that closes with our request still unread resets the connection; to the
            // reader that is the same end of stream.
            parser.EndOfStream({IoStatus::EndOfStream, 0, errno});
        } else if (errno == EAGAIN) {
            // Nothing more to read for now; the state stays Receiving and the owner waits for
            // POLLIN.
            return;
        } else if (errno != EINTR) {
            parser.Stopped(Failure(errno));
        }
    }
    // Only the parser decides the end: end of stream, a failed read, a protocol violation or a
    // stopped handler all make it Done.
    if (parser.Done()) {
        state = State::Done;
        stream.Close();
    }
}

void FetchExchange::Progressed() {
    // Pushes the deadline forward by the whole time-out; with a time-out of 0 the deadline goes
    // unused, because TimeIsUp checks the count first.
    deadline = Clock::now() + timeout;
}

bool FetchExchange::TimeIsUp() const {
    return timeout.count() > 0 && Clock::now() >= deadline;
}

void FetchExchange::Finish(FetchOutcome outcome, const std::string& detail) {
    // Written into the parser's result so that Result() returns it along with everything else.
    FetchResult& result = parser.Result();
    result.outcome = outcome;
    result.detail = detail;
    state = State::Done;
    stream.Close();
}

}  // namespace Tessary::Client
