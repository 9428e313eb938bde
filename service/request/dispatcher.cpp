#include "service/request/dispatcher.h"

#include <string_view>

#include "lib/dataMap/dataMapHolder.h"
#include "lib/protocol/protocol.h"
#include "service/connections.h"
#include "service/request/datamapUtil.h"
#include "service/request/request.h"
#include "service/request/resourcePath.h"
#include "service/request/tsException.h"
#include "service/request/validator.h"
#include "service/status/statistics.h"
#include "service/tsContext.h"

namespace Tessary {
namespace {

using Plinth::Service::kLogDebug;
using Plinth::Service::kLogError;
using Plinth::Service::LogInternal;
using Plinth::System::Stream;

constexpr int64_t kRequestTimeoutUs = 60000000;
// A client that sends no request, or a malformed one, is the client's problem, not the
// service's: the access log records each one, and error lines stay for the service's faults.
constexpr int kLogClientMistake = Plinth::Service::kLogInfo;

// Validation and download of one request, on the pool worker that completed its read.
void AsyncProcessRequest(const Plinth::Ref<DsValidator>& validator,
                         const Plinth::Ref<DsRequest>& request) {
    try {
        validator->Validate(*request);
        const Plinth::Ref<DsDownloader>& downloader = validator->GetDownloader();
        downloader->Download(*request);
    } catch (const TsClientException& failure) {
        request->SetState(kStateValidated);
        request->FailDelayed(failure.GetErrorNumber(), failure.what());
    } catch (const TsException& failure) {
        request->SetState(kStateValidated);
        request->FailNow(failure.GetErrorNumber(), failure.what());
    }
}

// A client that sent something other than a well-formed fetch request gets no answer.
void RejectMalformed(Stream* stream, const RequestRecord& record) {
    Statistics::Count(Statistics::Outcome::kMalformed);
    record.Finish(*stream, {}, Statistics::Outcome::kMalformed, 0);
    stream->Close();
}

// Every dispatcher logs through this one logger: they come and go with connections, and a logger
// each would cost allocations for nothing.
Plinth::Service::StaticLogger sharedLogger("Dispatcher");

}  // namespace

Dispatcher::Dispatcher(PendingConnections::Ticket ticket)
    : logger(&*sharedLogger), pending(std::move(ticket)) {}

void Dispatcher::StartRead(Stream* stream) {
    Connections::Accepted(*stream);
    // One deadline for the whole request: a client that sends a byte now and then must not
    // hold its connection for longer than an honest slow one.
    stream->SetReadTimeout(kRequestTimeoutUs, Stream::kTimeoutDeadline,
                           "Client never sent a request.");
    stream->SetWriteTimeout(kRequestTimeoutUs, Stream::kTimeoutPerOperation,
                            "Timed out sending response.");
    Plinth::Ref<Dispatcher> self(this);
    try {
        stream->AsyncRead(
            nullptr, 0, [self](Stream* ready, const Plinth::Exception* failure, size_t) {
                if (failure != nullptr) {
                    LogInternal(*self->logger, kLogClientMistake,
                                "Failed to read request from stream %1: %2", ready, failure);
                    ready->Close();
                    return;
                }
                self->ReadDatamapLength(ready);
            });
    } catch (const Plinth::Exception& failure) {
        LogInternal(*logger, kLogError, "AsyncRead failed on stream %1: %2", stream, failure);
        stream->Close();
    }
}

void Dispatcher::ReadDatamapLength(Stream* stream) {
    Plinth::Ref<Dispatcher> self(this);
    try {
        stream->AsyncRead(prefix + bytesRead, kPrefixSize - bytesRead,
                          [self](Stream* ready, const Plinth::Exception* failure, size_t count) {
                              self->OnDatamapLength(ready, failure, count);
                          });
    } catch (const Plinth::Exception& failure) {
        LogInternal(*logger, kLogError, "Reading datamap length failed on stream %1: %2", stream,
                    failure);
        stream->Close();
    }
}

void Dispatcher::OnDatamapLength(Stream* stream, const Plinth::Exception* failure, size_t count) {
    if (failure != nullptr || count == 0) {
        LogInternal(*logger, kLogClientMistake,
                    "Read datamap length failed on %1: %2 bytes, err %3", stream, count, failure);
        stream->Close();
        return;
    }
    bytesRead += static_cast<uint32_t>(count);
    if (bytesRead < kPrefixSize) {
        ReadDatamapLength(stream);
        return;
    }
    datamapLen = Protocol::ReadBigEndian32(prefix);
    if (datamapLen == 0) {
        LogInternal(*logger, kLogClientMistake, "Unexpected datamap length %1, on %2", datamapLen,
                    stream);
        RejectMalformed(stream, record);
    } else if (datamapLen > kMaxDatamapLength) {
        LogInternal(*logger, kLogClientMistake,
                    "DatamapLen on %1: bigger than buffer size %2, actual %3", stream, kBufferSize,
                    datamapLen);
        RejectMalformed(stream, record);
    } else {
        datamap = std::make_unique_for_overwrite<char[]>(datamapLen);
        ReadDatamap(stream);
    }
}

void Dispatcher::ReadDatamap(Stream* stream) {
    Plinth::Ref<Dispatcher> self(this);
    try {
        stream->AsyncRead(datamap.get() + (bytesRead - kPrefixSize),
                          datamapLen + kPrefixSize - bytesRead,
                          [self](Stream* ready, const Plinth::Exception* failure, size_t count) {
                              self->OnDatamap(ready, failure, count);
                          });
    } catch (const Plinth::Exception& failure) {
        LogInternal(*logger, kLogError, "Reading datamap failed on stream %1: %2", stream, failure);
        stream->Close();
    }
}

void Dispatcher::OnDatamap(Stream* stream, const Plinth::Exception* failure, size_t count) {
    if (failure != nullptr || count == 0) {
        LogInternal(*logger, kLogClientMistake, "Read datamap failed on %1: %2 bytes, err %3",
                    stream, count, failure);
        stream->Close();
        return;
    }
    bytesRead += static_cast<uint32_t>(count);
    uint32_t payload = bytesRead - kPrefixSize;
    if (payload < datamapLen) {
        ReadDatamap(stream);
    } else if (payload == datamapLen) {
        pending = {};  // whole: from now on a request being served
        ProcessRequest(stream);
    } else {
        LogInternal(*logger, kLogClientMistake, "Datamap longer than expected length %1",
                    datamapLen);
        RejectMalformed(stream, record);
    }
}

void Dispatcher::ProcessRequest(Stream* stream) {
    Connections::RequestRead(*stream);
    try {
        BuildRequest(stream);
    } catch (const TsException& failure) {
        // Not the client's fault: the service cannot take requests just now.
        Statistics::CountFailure(failure.GetErrorNumber());
        record.Finish(*stream, {}, Statistics::Outcome::kDropped, 0);
        stream->Close();
    } catch (const Plinth::Exception&) {
        RejectMalformed(stream, record);
    }
}

void Dispatcher::BuildRequest(Stream* stream) {
    DataMapHolder request(datamap.get(), datamapLen);

    uint32_t command = 0;
    if (!DatamapUtil::GetCommand(request, command) || command != kCommandFetch) {
        LogInternal(*logger, kLogClientMistake, "Bad command %1 in request on %2", command, stream);
        throw Plinth::Exception("Unexpected command in request datamap");
    }
    std::string path;
    if (!DatamapUtil::GetPath(request, path)) {
        LogInternal(*logger, kLogClientMistake, "Resource missing in the request on %1", stream);
        throw Plinth::Exception("Missing resource in request datamap");
    }
    if (!IsPathAllowed(path)) {
        LogInternal(*logger, kLogClientMistake,
                    "Resource path \"%1\" not allowed in the request on %2", path, stream);
        throw Plinth::Exception("Resource path not allowed in request datamap");
    }
    path = CanonicalResourcePath(path);
    std::string grantRules;
    if (!DatamapUtil::GetGrantRules(request, grantRules)) {
        LogInternal(*logger, kLogClientMistake, "Failed to get grant rules from the request on %1",
                    stream);
        throw Plinth::Exception("Failed to get grant rules from datamap");
    }
    std::string denyRules;
    if (!DatamapUtil::GetDenyRules(request, denyRules)) {
        LogInternal(*logger, kLogClientMistake, "Failed to get deny rules from the request on %1",
                    stream);
        throw Plinth::Exception("Failed to get deny rules from datamap");
    }
    LogInternal(*logger, kLogDebug, "Received cmd=%1 for resource=%2, grantRules=%3, denyRules=%4",
                command, path, grantRules, denyRules);

    // Only shared-datastore repositories are ever configured; this also refuses requests while
    // a failed reload is ending the service.
    TsContext* context = TsContext::GetInstance();
    context->CheckRepositoryUsable();
    auto dsRequest = Plinth::MakeRef<DsRequest>(std::move(path), std::move(grantRules),
                                                std::move(denyRules), stream);
    dsRequest->SetRecord(record);
    // Read completions already run on the pool's workers: the work goes on here, without a
    // hand-off that would cost a wake-up and a trip through the pool's queue per request.
    AsyncProcessRequest(context->GetValidator(), dsRequest);
}

}  // namespace Tessary
