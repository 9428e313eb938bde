#include "service/status/statusLine.h"

#include <cstdlib>

#include "platform/plinth/threadPool.h"
#include "service/request/tsException.h"
#include "service/status/systemdNotify.h"
#include "service/tsContext.h"

namespace Tessary::StatusLine {
namespace {

void SendAndReschedule() {
    try {
        SystemdNotify::Status(TsContext::GetInstance()->DescribeServing());
    } catch (const TsException&) {
        // A failed reload is ending the service; its own status says so.
        return;
    }
    Plinth::Ref<Plinth::System::ScheduledItem> next;
    Plinth::System::GetThreadPool().Schedule(SendAndReschedule, kRefreshIntervalUs, next);
}

}  // namespace

void Start() {
    if (std::getenv("NOTIFY_SOCKET") == nullptr)
        return;
    SendAndReschedule();
}

}  // namespace Tessary::StatusLine
