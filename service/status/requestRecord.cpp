/*
 * Finish measures the time since the record was made, on the steady clock, and adds it to the
 * outcome's histogram. The duration is counted whether or not the access log is on; the log line,
 * stamped with wall-clock time, is written only when it is. EndedAs picks the outcome from how the
 * request ended.
 */
#include "service/status/requestRecord.h"

#include "lib/protocol/protocol.h"
#include "service/status/accessLog.h"

namespace Tessary {
namespace {

std::optional<AccessLog::Peer> PeerOf(const Plinth::System::Stream& stream) {
    const auto& credentials = stream.GetPeer();
    if (!credentials)
        return std::nullopt;
    return AccessLog::Peer{credentials->pid, credentials->uid};
}

}  // namespace

void RequestRecord::Finish(const Plinth::System::Stream& stream, std::string_view path,
                           Statistics::Outcome outcome, uint64_t bytes) const {
    auto duration = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - accepted);
    Statistics::ObserveDuration(outcome, duration);
    if (!AccessLog::IsOn())
        return;
    AccessLog::Write(
        {std::chrono::system_clock::now(), PeerOf(stream), outcome, bytes, duration, path});
}

// Error 0 with content not sent whole counts as ended short. A not-found whose answer was never
// begun, such as one given up during its delay, counts as dropped, and so does any error not
// listed here.
Statistics::Outcome EndedAs(uint32_t error, bool answered, bool complete, bool fromCache) {
    using Statistics::Outcome;
    switch (error) {
        case 0:
            if (!complete)
                return Outcome::kEndedShort;
            return fromCache ? Outcome::kServedFromCache : Outcome::kServedFromDatastore;
        case Protocol::kErrorAccessDenied:
            return Outcome::kRefused;
        case Protocol::kErrorNotFound:
            return answered ? Outcome::kNotFound : Outcome::kDropped;
        default:
            return Outcome::kDropped;
    }
}

}  // namespace Tessary
