#include "service/request/slowman.h"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <random>

#include "platform/plinth/stream.h"
#include "platform/util/util.h"
#include "service/connections.h"
#include "service/repository/reusedDescriptors.h"
#include "service/status/statistics.h"

namespace Tessary {
namespace {

using Plinth::Service::kLogInfo;
using Plinth::Service::kLogVerbose;
using Plinth::Service::kLogWarning;
using Plinth::Service::LogInternal;
using Plinth::System::ScheduledItem;

constexpr const char* kSource = "apps/tessad/service/Slowman";
constexpr int64_t kMicrosPerSecond = 1000000;

// Every descriptor the process has open, counted once: those that are not connections (logs,
// the socket, the reactor) stay open for its whole life.
int CountOpenDescriptors() {
    DIR* directory = ::opendir("/proc/self/fd");
    if (directory == nullptr)
        return 0;
    int count = 0;
    while (const dirent* entry = ::readdir(directory)) {
        if (entry->d_name[0] != '.')
            ++count;
    }
    ::closedir(directory);
    return count - 1;  // the directory's own descriptor
}

}  // namespace

// One answer that waits. Its members are guarded by the scheduler's lock; the request is
// released (and with it the connection) by whichever of the timer, the watch and a give-way
// takes the answer first.
struct Slowman::DelayedAnswer : Plinth::ObjectImpl {
    explicit DelayedAnswer(Request* request) : request(request) {}

    Plinth::Ref<Request> request;
    Plinth::Ref<ScheduledItem> item;
    Waiting::iterator position;
    bool listed = false;
    char probe = 0;  // the watch's read lands here
};

Slowman::Slowman() : logger(Plinth::Service::Logger::Root().CreateLogger("Slowman")) {}

Slowman::~Slowman() {
    while (Taken taken = TakeOldest()) {
        if (taken.item->Cancel())
            LogInternal(*logger, kLogVerbose, "Canceled a scheduled item");
    }
}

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
    if (logger->GetLevel() > kLogInfo) {
        LogInternal(*logger, kLogVerbose, "Slowing down response for resource %1 by %2 seconds",
                    request->GetResource(), delaySeconds);
    }
    auto answer = Plinth::MakeRef<DelayedAnswer>(request);
    Plinth::Ref<Slowman> self(this);
    {
        std::lock_guard<std::mutex> guard(lock);
        answer->position = waiting.insert(waiting.end(), answer);
        answer->listed = true;
        Plinth::System::GetThreadPool().Schedule([self, answer] { self->Answer(*answer); },
                                                 delaySeconds * kMicrosPerSecond, answer->item);
    }
    // Last: a client that is already gone ends the watch before AsyncRead returns.
    Watch(answer, request->GetStream());
    // During a stop the connection closes at once, and the watch lets the answer go.
    Connections::AnswerDelayed(request->GetStream());
}

// The request was read whole, so nothing more is expected from the client: the connection
// turns readable only when the client closes or resets it, or sends what was not asked for.
// The read waits in the reactor and costs nothing until then.
void Slowman::Watch(const Plinth::Ref<DelayedAnswer>& answer, Plinth::System::Stream& stream) {
    stream.SetReadTimeout(0, Plinth::System::Stream::kTimeoutPerOperation, "");
    Plinth::Ref<Slowman> self(this);
    try {
        stream.AsyncRead(
            &answer->probe, 1,
            [self, answer](Plinth::System::Stream*, const Plinth::Exception* failure,
                           size_t count) { self->OnWatchEnded(*answer, failure, count); });
    } catch (const Plinth::Exception& failure) {
        // Unwatched, the answer still comes when it is due.
        LogInternal(*logger, kLogWarning, "Cannot watch %1 while its answer waits: %2", &stream,
                    failure);
    }
}

void Slowman::OnWatchEnded(DelayedAnswer& answer, const Plinth::Exception* failure, size_t count) {
    // Not listed any more: answered or given way, and the watch ended with the connection.
    Taken taken = Take(answer);
    if (!taken)
        return;
    if (failure != nullptr) {
        Cancel(std::move(taken), std::string("the connection failed: ") + failure->what());
    } else {
        Cancel(std::move(taken), count == 0 ? "the client closed the connection"
                                            : "the client sent more than its request");
    }
}

void Slowman::Answer(DelayedAnswer& answer) {
    if (Taken taken = Take(answer))
        taken.request->Respond();
}

// How many descriptors beyond the usable ones (the limit less the reserve) those open now and
// `more` would take; never positive without a limit.
int Slowman::Excess(int more) {
    // Both are settled before the first accept: the service sets its limit during start-up.
    static const int baseline =
        CountOpenDescriptors() - Plinth::System::GetOpenStreamCount() - ReusedDescriptors::Held();
    static const rlim_t openFilesLimit = [] {
        rlimit limit{};
        return ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : RLIM_INFINITY;
    }();
    if (openFilesLimit == RLIM_INFINITY)
        return 0;
    int usable = static_cast<int>(openFilesLimit) - kDescriptorReserve;
    return baseline + Plinth::System::GetOpenStreamCount() + ReusedDescriptors::Held() + more -
           usable;
}

void Slowman::KeepDescriptorsFree(PendingConnections& pending) {
    if (int excess = Excess(0); excess > 0)
        GiveWay(excess - ReusedDescriptors::Release(excess), pending);
}

// Connections come in faster than their requests are served: a copy made early must leave the
// room for every connection accepted since to open its file, or the requests behind it would
// find none. A connection whose answer only waits opens nothing; one whose file is open already
// is counted twice, on the reserve's side.
bool Slowman::MakeRoomFor(int count) {
    int mayOpenAFile = Plinth::System::GetOpenStreamCount() - static_cast<int>(GetWaitingCount());
    int excess = Excess(count + std::max(mayOpenAFile, 0));
    return excess <= 0 || ReusedDescriptors::Release(excess) >= excess;
}

void Slowman::GiveWayOldest(PendingConnections& pending) {
    GiveWay(kDescriptorReserve - ReusedDescriptors::Release(kDescriptorReserve), pending);
}

void Slowman::GiveWay(int count, PendingConnections& pending) {
    if (count > 0)
        count -= pending.GiveWay(count);
    int given = 0;
    for (; given < count; ++given) {
        Taken taken = TakeOldest();
        if (!taken)
            break;
        Cancel(std::move(taken), "descriptors are short");
    }
    if (given > 0) {
        LogInternal(*logger, kLogWarning,
                    "Descriptors are short: closed the %1 oldest waiting answers unanswered",
                    given);
    }
}

size_t Slowman::GetWaitingCount() {
    std::lock_guard<std::mutex> guard(lock);
    return waiting.size();
}

Slowman::Taken Slowman::Take(DelayedAnswer& answer) {
    std::lock_guard<std::mutex> guard(lock);
    return answer.listed ? Unlist(answer) : Taken{};
}

Slowman::Taken Slowman::TakeOldest() {
    std::lock_guard<std::mutex> guard(lock);
    return waiting.empty() ? Taken{} : Unlist(*waiting.front());
}

Slowman::Taken Slowman::Unlist(DelayedAnswer& answer) {
    Taken taken{std::move(answer.request), std::move(answer.item)};
    answer.listed = false;
    waiting.erase(answer.position);  // may release the answer itself: nothing touches it after
    return taken;
}

// Outside the lock: releasing the request closes its connection. The timer's work is released
// at once too, and if it is running just now it finds the answer taken.
void Slowman::Cancel(Taken taken, const std::string& reason) {
    taken.item->Cancel();
    Statistics::Count(Statistics::Outcome::kDropped);
    LogInternal(*logger, kLogVerbose, "Dropped the delayed answer for resource %1: %2",
                taken.request->GetResource(), reason);
}

}  // namespace Tessary
