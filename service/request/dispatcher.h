// Serves one accepted connection up to the point where its request is queued: reads the
// length-prefixed request, checks it and hands a DsRequest to the pool. Every failure here
// closes the connection without an answer.
#pragma once

#include <cstdint>
#include <memory>

#include "lib/protocol/protocol.h"
#include "platform/plinth/log.h"
#include "platform/plinth/object.h"
#include "platform/plinth/stream.h"
#include "service/pendingConnections.h"
#include "service/status/requestRecord.h"

namespace Tessary {

class Dispatcher : public Plinth::ObjectImpl {
  public:
    static constexpr uint32_t kPrefixSize = Protocol::kFrameLengthSize;
    static constexpr uint32_t kMaxDatamapLength = Protocol::kMaxRequestLength;
    static constexpr uint32_t kBufferSize = kPrefixSize + kMaxDatamapLength;

    // The ticket is the connection's place among those that have not sent a whole request.
    explicit Dispatcher(PendingConnections::Ticket ticket);
    void StartRead(Plinth::System::Stream* stream);

  private:
    ~Dispatcher() override = default;

    void ReadDatamapLength(Plinth::System::Stream* stream);
    void OnDatamapLength(Plinth::System::Stream* stream, const Plinth::Exception* failure,
                         size_t count);
    void ReadDatamap(Plinth::System::Stream* stream);
    void OnDatamap(Plinth::System::Stream* stream, const Plinth::Exception* failure, size_t count);
    void ProcessRequest(Plinth::System::Stream* stream);
    void BuildRequest(Plinth::System::Stream* stream);

    Plinth::Service::Logger* logger;  // shared by all dispatchers, for the whole run
    RequestRecord record;             // from the accept on
    PendingConnections::Ticket pending;
    uint32_t datamapLen = 0;
    uint32_t bytesRead = 0;  // prefix and datamap
    char prefix[kPrefixSize];
    // Sized to the request once its length is known: most requests are a few dozen bytes.
    std::unique_ptr<char[]> datamap;
};

}  // namespace Tessary
