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

void ShowFinishing(size_t underWay) {
    SystemdNotify::Status("stopping (" + std::to_string(underWay) + " responses finishing)");
}

}  // namespace

DrainOutcome DrainAnswers(std::chrono::milliseconds grace,
                          const std::function<bool(std::chrono::milliseconds)>& waitForStop) {
    Clock::time_point start = Clock::now();
    Clock::time_point deadline = start + grace;
    DrainOutcome outcome;
    size_t underWay = Connections::CountUnderWay();
    size_t shown = underWay;
    ShowFinishing(underWay);
    while (underWay > 0) {
        Clock::duration left = deadline - Clock::now();
        if (left <= Clock::duration::zero())
            break;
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
    outcome.cut = Connections::CountUnderWay();
    outcome.finished = Connections::CountFinishedSinceStop();
    outcome.waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    return outcome;
}

}  // namespace Tessary
