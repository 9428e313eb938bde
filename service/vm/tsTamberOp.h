// One asynchronous step of the VM RPC library that a thread can wait for: the library's events
// arrive on the poll thread and meet the waiting thread through the operation's lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/plinth/log.h"
#include "platform/plinth/sync.h"
#include "platform/tamber/tamber.h"

namespace Tessary {

class TsTamberOp : public TamberCpp::TamberOp, private Plinth::System::WaitableObjectImpl {
  public:
    TsTamberOp(std::string name, Plinth::Ref<Plinth::Service::Logger> logger);
    ~TsTamberOp() override;

    void OnResult(const TamberCpp::TamberResult& result) override;
    void OnProgress(uint64_t done, uint64_t total) override;
    void OnInvalidState(int state) override;

    // Blocks until a result or an invalid state has arrived; true for a successful result. The
    // library's own time limits end every step, so the wait has no limit of its own.
    bool WaitForCompletion();

  private:
    void Complete(bool success);

    std::string name;
    bool done = false;
    bool succeeded = false;
    Plinth::Ref<Plinth::Service::Logger> logger;
};

std::shared_ptr<TsTamberOp> MakeTamberOp(const std::string& name,
                                         const Plinth::Ref<Plinth::Service::Logger>& logger);

}  // namespace Tessary
