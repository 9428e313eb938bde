// One fetch over a connection of its own, driven without ever blocking: the owner waits for
// Events() on Descriptor() (or only for WaitMs() when there is no descriptor to wait on) in
// whatever loop it runs, then calls Continue, until Done. A fetch whose answer is delayed by
// the service costs an open socket and nothing else.
#pragma once

#include <chrono>
#include <string>

#include "client/lib/responseParser.h"
#include "client/lib/unixStream.h"

namespace Tessary::Client {

// Used by one thread at a time; separate exchanges share nothing.
class FetchExchange {
  public:
    // A connection refused because the listener's queue is full is tried again this often
    // until the time-out.
    static constexpr std::chrono::milliseconds kConnectRetry{10};

    // timeoutMs bounds each wait for the service: connecting, each write, each read (0: none).
    // encodedRequest is what EncodeFetchRequest made. Connecting starts at once.
    FetchExchange(const std::string& socketPath, std::string encodedRequest,
                  ResponseHandler& handler, int timeoutMs);

    // Does what can be done now without waiting, and notices a time-out that has passed.
    void Continue();

    bool Done() const { return state == State::Done; }
    // The socket to wait on; -1 when done or when only time is to be waited for.
    int Descriptor() const;
    // POLLIN or POLLOUT for Descriptor(); 0 when there is nothing to wait for on it.
    short Events() const;
    // Milliseconds until the wait ends by itself (time-out or next connect attempt); -1: never.
    int WaitMs() const;

    const FetchResult& Result() const { return parser.Result(); }
    FetchResult& Result() { return parser.Result(); }

  private:
    enum class State { ConnectRetry, Connecting, Sending, Receiving, Done };
    using Clock = std::chrono::steady_clock;

    void TryConnect();
    void FinishConnect();
    void Send();
    void Receive();
    void Progressed();
    bool TimeIsUp() const;
    void Finish(FetchOutcome outcome, const std::string& detail);

    std::string socketPath;
    std::string request;
    size_t sent = 0;
    ResponseParser parser;
    std::chrono::milliseconds timeout;
    Clock::time_point deadline;
    Clock::time_point retryAt;
    State state = State::ConnectRetry;
    UnixStream stream;
    std::string buffer;
};

}  // namespace Tessary::Client
