// Gives the poll library a thread of its own ("tessad-libpoll"), on which the VM RPC library's
// I/O and callbacks run while VMs are being told about the repository.
#pragma once

#include <atomic>

#include "platform/plinth/log.h"
#include "platform/plinth/object.h"

namespace Tessary {

class Poller : public Plinth::ObjectImpl {
  public:
    // The poll library may be initialised once per process, so there is exactly one poller.
    static Poller* GetInstance();

    // Runs the loop on a new dedicated thread, which is never joined.
    void Start();
    // Ends the thread after its current pass; the pass is woken at once.
    void Stop();
    // The poll thread's body.
    void Run();

  private:
    Poller();
    ~Poller() override;

    Plinth::Ref<Plinth::Service::Logger> logger;
    std::atomic<bool> stopRequested{false};
    bool pollReady = false;
};

}  // namespace Tessary
