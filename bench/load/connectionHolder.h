// Many connections, each with one request sent, held open together: what the server keeps for
// every client it makes wait. The holder watches them and counts any that the server answers or
// closes while they are held.
#pragma once

#include <chrono>
#include <cstddef>
#include <ostream>
#include <vector>

#include "bench/load/protocol.h"
#include "bench/load/unixSocket.h"

namespace Tessary::Bench {

struct HoldResult {
    size_t sent = 0;           // connections whose request was written
    size_t failed = 0;         // connections that could not be opened or written
    size_t answeredEarly = 0;  // connections the server answered or closed while held
};

class ConnectionHolder {
  public:
    ConnectionHolder(const SocketAddress& address, const Protocol& protocol);

    // Opens count connections and sends the request on each, then reports "HOLD sent=..." on
    // progress, flushed, for whoever waits for that moment.
    void Open(size_t count, std::ostream& progress);

    // Keeps the connections open until maxWait has passed or SIGTERM or SIGINT arrives, then
    // closes them all.
    HoldResult HoldAndClose(std::chrono::seconds maxWait);

  private:
    void WatchOnce(int timeoutMs);

    const SocketAddress& address;
    const Protocol& protocol;
    std::vector<FileDescriptor> connections;
    HoldResult result;
};

// Lifts the soft open-files limit to what count descriptors need (up to the hard limit).
void RaiseOpenFilesLimit(size_t count);

}  // namespace Tessary::Bench
