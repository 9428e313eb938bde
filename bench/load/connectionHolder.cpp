/*
 * Opens connections one at a time, writes the protocol's request on each, and keeps the open
 * descriptors in a vector. It then polls them in rounds until a deadline or a stop signal,
 * counting and dropping any that the server answers or closes. The SIGTERM and SIGINT handler only
 * sets a flag, and both the opening loop and the hold loop check it, so a signal during Open stops
 * further connections and also ends the hold at once. Open must run before HoldAndClose: it
 * installs the handlers and fills the vector that HoldAndClose watches.
 */
#include "bench/load/connectionHolder.h"

#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>

namespace Tessary::Bench {
namespace {

// Descriptors beyond the held connections: standard streams and the few the program opens.
constexpr rlim_t kSpareDescriptors = 64;
// Each poll blocks at most this long, so a signal or the deadline is noticed within about 200 ms.
constexpr int kWatchIntervalMs = 200;

// Written only by the handler, and never reset, so once set it stops every later opening and
// holding loop in the process.
volatile std::sig_atomic_t stopRequested = 0;

void RequestStop(int) {
    stopRequested = 1;
}

void StopOnSignals() {
    struct sigaction action {};
    action.sa_handler = RequestStop;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

}  // namespace

// Errors from getrlimit and setrlimit are ignored; connections beyond the limit then fail to open
// and are counted as failed.
void RaiseOpenFilesLimit(size_t count) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return;
    }
    // For example, holding 10000 connections asks for a soft limit of 10064.
    rlim_t wanted = static_cast<rlim_t>(count) + kSpareDescriptors;
    if (limit.rlim_cur < wanted) {
        limit.rlim_cur = std::min(wanted, limit.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

ConnectionHolder::ConnectionHolder(const SocketAddress& address, const Protocol& protocol)
    : address(address), protocol(protocol) {}

void ConnectionHolder::Open(size_t count, std::ostream& progress) {
    StopOnSignals();
    connections.reserve(count);
    std::string_view request = protocol.Request();
    for (size_t i = 0; i < count && !stopRequested; ++i) {
        FileDescriptor socket = ConnectUnix(address);
        // A connection whose connect or write fails is not kept; only sent requests join the
        // watched set.
        if (socket.IsOpen() && WriteAll(socket.Get(), request.data(), request.size())) {
            connections.push_back(std::move(socket));
            ++result.sent;
        } else {
            ++result.failed;
        }
    }
    // std::endl flushes, so a process reading this output sees the line as soon as the last
    // request is written.
    progress << "HOLD sent=" << result.sent << " failed=" << result.failed << std::endl;
}

HoldResult ConnectionHolder::HoldAndClose(std::chrono::seconds maxWait) {
    // A maxWait of zero skips watching entirely and drops every connection at once.
    auto deadline = std::chrono::steady_clock::now() + maxWait;
    while (!stopRequested && std::chrono::steady_clock::now() < deadline) {
        WatchOnce(kWatchIntervalMs);
    }
    connections.clear();
    return result;
}

void ConnectionHolder::WatchOnce(int timeoutMs) {
    // Rebuilt on every round because earlier rounds erase connections, which keeps watched[i]
    // matched to connections[i].
    std::vector<pollfd> watched;
    watched.reserve(connections.size());
    for (const FileDescriptor& connection : connections) {
        watched.push_back({connection.Get(), POLLIN, 0});
    }
    // A timeout, an error, or a signal that interrupts poll counts nothing and returns to the
    // caller's loop.
    if (::poll(watched.data(), watched.size(), timeoutMs) <= 0) {
        return;
    }
    // A held request gets no answer before its delay; whatever arrives now is counted and the
    // connection given up, so that it is counted once.
    for (size_t i = watched.size(); i-- > 0;) {
        // The walk goes backwards so erasing entry i does not shift entries not yet checked; poll
        // reports hang-ups and errors even though only POLLIN was asked for, so a closed
        // connection counts too.
        if (watched[i].revents != 0) {
            ++result.answeredEarly;
            connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
}

}  // namespace Tessary::Bench
