/*
 * Polls the connection registry every 20 ms until no answer is under way, the grace runs out, or
 * `waitForStop` reports another stop request. The service manager's status text is rewritten only
 * when the count changes. Connections still awaiting their request are closed exactly once: when
 * the request window passes, or after the loop if it ended before then. The final counts are read
 * after that close, so they reflect the registry at return rather than at the last poll.
 */
#include "service/drain.h"

#include <algorithm>
#include <string>

#include "service/connections.h"
#include "service/status/systemdNotify.h"

namespace Tessary {
namespace {

using Clock = std::chrono::steady_clock;

// Short enough that a stop ends soon after its last answer, long enough to cost nothing.
constexpr std::chrono::milliseconds kCheckInterval{20};
// What a client that has connected needs to send its request; a slower one is idle.
constexpr std::chrono::milliseconds kRequestWindow{500};

void ShowFinishing(size_t underWay) {
    SystemdNotify::Status("stopping (" + std::to_string(underWay) + " responses finishing)");
}

}  // namespace

DrainOutcome DrainAnswers(std::chrono::milliseconds grace,
                          const std::function<bool(std::chrono::milliseconds)>& waitForStop) {
    Clock::time_point start = Clock::now();
    Clock::time_point deadline = start + grace;
    // The window is capped by the grace: with 200 ms of grace, requests may arrive until the
    // deadline; with 5 s, only for the first 500 ms.
    Clock::time_point requestsDue = start + std::min<Clock::duration>(kRequestWindow, grace);
    bool requestsWaited = false;
    DrainOutcome outcome;
    size_t underWay = Connections::CountUnderWay();
    size_t shown = underWay;
    ShowFinishing(underWay);
    while (underWay > 0) {
        if (!requestsWaited && Clock::now() >= requestsDue) {
            requestsWaited = true;
            outcome.requestsClosed = Connections::CloseAwaitingRequest();
        }
        Clock::duration left = deadline - Clock::now();
        if (left <= Clock::duration::zero())
            break;
        // Rounded up so that a sub-millisecond remainder waits 1 ms instead of 0 and the loop does
        // not spin; with 7.2 ms left it waits 8 ms.
        auto wait = std::min(kCheckInterval, std::chrono::ceil<std::chrono::milliseconds>(left));
        if (waitForStop(wait)) {
            outcome.interrupted = true;
            break;
        }
        underWay = Connections::CountUnderWay();
        if (underWay != shown) {
            shown = underWay;
            ShowFinishing(underWay);
        }
    }
    // Reached when nothing was under way at entry or the loop ended before the window passed;
    // those connections are still closed before the counts are taken.
    if (!requestsWaited)
        outcome.requestsClosed = Connections::CloseAwaitingRequest();
    outcome.cut = Connections::CountUnderWay();
    outcome.finished = Connections::CountFinishedSinceStop();
    outcome.waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    return outcome;
}

}  // namespace Tessary
