#include "service/vm/poller.h"

#include "platform/plinth/app.h"
#include "platform/plinth/threadPool.h"
#include "platform/poll/poll.h"

namespace Tessary {
namespace {

constexpr char kPollThreadName[] = "tessad-libpoll";

void WakeOnly(void*) {}

}  // namespace

Poller::Poller() : logger(Plinth::Service::GetApp().GetLogger().CreateLogger("Poller")) {
    PollOptions options;
    int error = Poll_InitDefaultEx(&options);
    pollReady = error == 0;
    if (!pollReady) {
        // Without a loop the RPC library reports every call's failure at once; a thread here
        // would only spin.
        Plinth::Service::LogInternal(*logger, Plinth::Service::kLogError,
                                     "Failed to initialize the poll library: %1",
                                     Plinth::ErrnoFormatter(error));
    }
}

Poller::~Poller() {
    Poll_Exit();
}

Poller* Poller::GetInstance() {
    static Poller* const instance = [] {
        auto* created = new Poller();
        created->IncRef();  // the process-wide pointer's reference, never released
        return created;
    }();
    return instance;
}

void Poller::Start() {
    if (!pollReady)
        return;
    Plinth::Ref<Poller> self(this);
    Plinth::Ref<Plinth::System::Thread> thread;
    Plinth::System::GetThreadPool().StartThread([self] { self->Run(); }, kPollThreadName, thread);
}

void Poller::Run() {
    while (!stopRequested.load(std::memory_order_acquire))
        Poll_Loop(0, nullptr, 0);
}

void Poller::Stop() {
    stopRequested.store(true, std::memory_order_release);
    // A pass blocked with nothing due would never look at the flag; this callback ends it.
    Poll_CB_RTime(WakeOnly, nullptr, 0, false, nullptr);
}

}  // namespace Tessary
