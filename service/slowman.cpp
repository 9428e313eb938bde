/*
 * Postpones the answer to a failed request without holding a thread. DelayResponse marks the
 * request delayed, draws a whole number of seconds and has the thread pool's timer call Respond.
 * The lock guards the scheduled item that is kept, which the destructor cancels if it is still
 * pending.
 */
#include "service/slowman.h"

#include <random>

#include "platform/util/util.h"

namespace Tessary {
namespace {

using Plinth::Service::kLogInfo;
using Plinth::Service::kLogVerbose;
using Plinth::Service::LogInternal;

constexpr const char* kSource = "apps/tessad/service/Slowman";
constexpr int64_t kMicrosPerSecond = 1000000;

}  // namespace

Slowman::Slowman() : logger(Plinth::Service::Logger::Root().CreateLogger("Slowman")) {}

Slowman::~Slowman() {
    std::lock_guard<std::mutex> guard(scheduledItemLock);
    if (scheduledItem && scheduledItem->Cancel()) {
        LogInternal(*logger, kLogVerbose, "Canceled a scheduled item");
    }
}

// Seeds a fresh Mersenne Twister on each call; uniform_int_distribution includes both bounds, so
// exactly 60 or exactly 300 can be drawn.
int Slowman::DrawDelaySeconds() {
    std::random_device source("default");
    std::mt19937 generator(source());
    std::uniform_int_distribution<int> delay(kMinDelaySeconds, kMaxDelaySeconds);
    return delay(generator);
}

void Slowman::DelayResponse(Request* request) {
    uint32_t state = request->GetState();
    UTIL_VERIFY(state == kStateValidated || state == kStateDownloading, kSource);
    UTIL_VERIFY(request->GetError() != 0, kSource);
    request->SetState(kStateDelayed);

    int delaySeconds = DrawDelaySeconds();
    // The lambda holds this reference, which keeps the request alive until the timer runs Respond.
    Plinth::Ref<Request> pending(request);
    if (logger->GetLevel() > kLogInfo) {
        LogInternal(*logger, kLogVerbose, "Slowing down response for resource %1 by %2 seconds",
                    request->GetResource(), delaySeconds);
    }
    Plinth::Ref<Plinth::System::ScheduledItem> item;
    Plinth::System::GetThreadPool().Schedule([pending] { pending->Respond(); },
                                             delaySeconds * kMicrosPerSecond, item);
    std::lock_guard<std::mutex> guard(scheduledItemLock);
    // Replaces any item kept from an earlier call; the destructor cancels only the one held here.
    scheduledItem = std::move(item);
}

}  // namespace Tessary
