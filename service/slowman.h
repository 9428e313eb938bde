// Holds back the answers to client-caused failures for a random 60 to 300 seconds. No thread
// waits: the pool's timer runs the answer when it is due.
#pragma once

#include <mutex>

#include "platform/plinth/log.h"
#include "platform/plinth/object.h"
#include "platform/plinth/threadPool.h"
#include "service/request.h"

namespace Tessary {

class Slowman : public Plinth::ObjectImpl {
  public:
    static constexpr int kMinDelaySeconds = 60;
    static constexpr int kMaxDelaySeconds = 300;

    Slowman();
    // The request must be validated or downloading and carry an error.
    void DelayResponse(Request* request);

  private:
    ~Slowman() override;
    static int DrawDelaySeconds();

    Plinth::Ref<Plinth::Service::Logger> logger;
    std::mutex scheduledItemLock;
    Plinth::Ref<Plinth::System::ScheduledItem> scheduledItem;
};

}  // namespace Tessary
