// Holds back the answers to client-caused failures for a random 60 to 300 seconds. No thread
// waits: the pool's timer runs the answer when it is due. While an answer waits, its connection
// is watched, so that a client that goes away frees its descriptor at once instead of holding
// it until the answer is due; and when descriptors run short, the oldest waiting answers give
// way so that new requests can still be accepted.
//
// Threads: any; one lock guards the waiting answers.
#pragma once

#include <list>
#include <mutex>
#include <string>

#include "platform/plinth/log.h"
#include "platform/plinth/object.h"
#include "platform/plinth/threadPool.h"
#include "service/pendingConnections.h"
#include "service/request/request.h"

namespace Tessary {

class Slowman : public Plinth::ObjectImpl {
  public:
    static constexpr int kMinDelaySeconds = 60;
    static constexpr int kMaxDelaySeconds = 300;
    // Descriptors kept free for new connections and the files that serving them needs.
    static constexpr int kDescriptorReserve = 64;

    Slowman();
    // The request must be validated or downloading and carry an error.
    void DelayResponse(Request* request);
    // Called on each accepted connection. Connections and the descriptors that caches keep for
    // reuse are the only ones that grow with use, and they are counted as they open and close;
    // when they reach into the reserve, the caches let go first, then the connections that have
    // not sent a whole request, and then the oldest waiting answers are closed without an
    // answer until it is free again. A request being served never gives way.
    void KeepDescriptorsFree(PendingConnections& pending);
    // Whether `count` more descriptors, which a request could do without (a write-through's
    // copy), fit beside those counted, a file for each connection being served and the reserve;
    // the caches let go of theirs first.
    bool MakeRoomFor(int count);
    // Called when a descriptor could not be had at all: frees a reserve's worth, in the same
    // order.
    void GiveWayOldest(PendingConnections& pending);
    // Answers scheduled and not yet answered, cancelled or given way.
    size_t GetWaitingCount();

  private:
    struct DelayedAnswer;
    using Waiting = std::list<Plinth::Ref<DelayedAnswer>>;
    // What the one that takes a waiting answer takes over.
    struct Taken {
        Plinth::Ref<Request> request;
        Plinth::Ref<Plinth::System::ScheduledItem> item;
        explicit operator bool() const { return static_cast<bool>(request); }
    };

    ~Slowman() override;
    static int DrawDelaySeconds();
    static int Excess(int more);
    void Watch(const Plinth::Ref<DelayedAnswer>& answer, Plinth::System::Stream& stream);
    void OnWatchEnded(DelayedAnswer& answer, const Plinth::Exception* failure, size_t count);
    void Answer(DelayedAnswer& answer);
    void GiveWay(int count, PendingConnections& pending);
    void Cancel(Taken taken, const std::string& reason);
    // Empty when the answer has already been answered, cancelled or given way.
    Taken Take(DelayedAnswer& answer);
    Taken TakeOldest();
    Taken Unlist(DelayedAnswer& answer);  // lock held

    Plinth::Ref<Plinth::Service::Logger> logger;
    std::mutex lock;
    Waiting waiting;  // oldest first
};

}  // namespace Tessary
