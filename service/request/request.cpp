#include "service/request/request.h"

#include <cstdlib>
#include <memory>
#include <utility>

#include "lib/dataMap/dataMapHolder.h"
#include "lib/protocol/protocol.h"
#include "platform/plinth/stringUtil.h"
#include "platform/util/util.h"
#include "service/request/accessRules.h"
#include "service/request/datamapUtil.h"
#include "service/request/slowman.h"
#include "service/status/statistics.h"
#include "service/tsContext.h"

namespace Tessary {
namespace {

using Plinth::Service::kLogDebug;
using Plinth::Service::kLogError;
using Plinth::Service::kLogInfo;
using Plinth::Service::kLogVerbose;
using Plinth::Service::kLogWarning;
using Plinth::Service::LogInternal;

constexpr const char* kSource = "apps/tessad/service/Request";

#define REQUEST_VERIFY(cond) UTIL_VERIFY(cond, kSource)

// A write-through's copy: the one the cache writes and commits, and the one the transfer writes.
constexpr int kDescriptorsOfACopy = 2;

// Every request logs through this one logger: they come and go with connections, and a logger
// each would cost allocations for nothing.
Plinth::Service::StaticLogger sharedLogger("RequestImpl");

}  // namespace

RequestImpl::RequestImpl(std::string resource, std::string grantRules, std::string denyRules,
                         Plinth::System::Stream* stream)
    : logger(&*sharedLogger),
      resource(std::move(resource)),
      grantRules(std::move(grantRules)),
      denyRules(std::move(denyRules)),
      stream(stream) {}

RequestImpl::~RequestImpl() {
    Statistics::CountResponse(error == 0, complete, fromCache, bytesSent);
    record.Finish(*stream, resource, EndedAs(error, state == kStateResponding, complete, fromCache),
                  bytesSent);
    stream->Close();
    // Never closed here: a copy being written through, or a read still on an I/O thread, may
    // hold the file after the response ended, and a descriptor closed under them could be
    // reused for another file by then. It closes with the last of them.
    contentFile.Reset();
    ReleaseCacheFile();
    std::free(datamapBuffer);
}

WriteThrough::Settle RequestImpl::SettleCacheCopy() {
    Plinth::Ref<ContentCache> cache = TsContext::GetInstance()->GetCache();
    auto held = std::make_shared<std::pair<DescriptorClaim, DescriptorClaim>>(
        std::move(contentClaim), std::move(copyClaim));
    return [cache, held, path = contentPath, modified = mtime, size = contentSize](bool whole) {
        if (!cache)
            return;
        try {
            if (whole) {
                cache->Commit(path, modified, size);
            } else {
                cache->Drop(path, modified, size);
            }
        } catch (const Plinth::Exception&) {
            // The cache keeps its own record of what went wrong.
        }
    };
}

void RequestImpl::SetState(uint32_t newState) {
    LogInternal(*logger, kLogDebug, "Setting state to %1, was %2", newState, state);
    state = newState;
}

uint32_t RequestImpl::GetErrorMessage(std::string& message) const {
    message = errorMessage;
    return error;
}

void RequestImpl::SetError(uint32_t code, const std::string& message) {
    if (error != 0) {
        LogInternal(*logger, kLogWarning, "Overwriting error code %1 with %2", error, code);
    } else {
        LogInternal(*logger, kLogDebug, "Setting error to %1, was %2", code, error);
    }
    error = code;
    errorMessage = message;
}

bool RequestImpl::IsAccessAllowed() {
    return AccessRules::IsAccessAllowed(resource, grantRules, denyRules, *logger);
}

void RequestImpl::FailDelayed(uint32_t code, const std::string& message) {
    Statistics::CountFailure(code);
    SetError(code, message);
    TsContext::GetInstance()->GetSlowman()->DelayResponse(this);
}

void RequestImpl::FailNow(uint32_t code, const std::string& message) {
    Statistics::CountFailure(code);
    SetError(code, message);
    Respond();
}

std::string RequestImpl::GetContentFileName(const std::string& metadataFile) const {
    if (Plinth::StringUtil::EndsWith(resource, "/") ||
        Plinth::StringUtil::EndsWith(resource, metadataFile) || resource == resourceName) {
        return metadataFile;
    }
    return resource.substr(resource.rfind('/') + 1);
}

void RequestImpl::SetContentSize(int64_t size) {
    LogInternal(*logger, kLogDebug, "Setting contentSize to %1, was %2", size, contentSize);
    contentSize = size;
}

void RequestImpl::SetContentSource(std::string path, const timespec& modificationTime) {
    contentPath = std::move(path);
    mtime = modificationTime;
}

void RequestImpl::SetCacheFile(Plinth::Ref<Plinth::System::File> file,
                               const struct stat& verified) {
    cacheFile = std::move(file);
    contentStatus = verified;
    fromCache = true;
}

void RequestImpl::SetContentFile(Plinth::Ref<Plinth::System::File> file, const struct stat& opened,
                                 DescriptorClaim claim, bool local) {
    contentFile = std::move(file);
    contentStatus = opened;
    contentClaim = std::move(claim);
    contentLocal = local;
}

void RequestImpl::Respond() {
    SetState(kStateResponding);
    if (error > Protocol::kLastAnsweredError) {
        LogInternal(*logger, kLogInfo, "Dropping response due to error %1", error);
        return;
    }
    SendDatamap();
}

void RequestImpl::SendDatamap() {
    DataMapHolder response;
    bool fieldsSet = DatamapUtil::SetErrorCode(response, static_cast<int32_t>(error));
    if (fieldsSet && !errorMessage.empty()) {
        fieldsSet = DatamapUtil::SetErrorMessage(response, errorMessage);
    }
    if (error == 0) {
        REQUEST_VERIFY(contentSize != -1);
        fieldsSet = fieldsSet && DatamapUtil::SetContentSize(response, contentSize);
    } else if (contentSize >= 0) {
        LogInternal(*logger, kLogVerbose, "ContentSize %1 with error %2 for %3", contentSize, error,
                    resource);
    }
    if (!fieldsSet)
        return;

    std::free(std::exchange(datamapBuffer, nullptr));
    uint32_t length = 0;
    if (int32_t result = response.Serialize(datamapBuffer, length); result != DmSuccess) {
        LogInternal(*logger, kLogError, "Failed to serialize datamap for %1: %2", stream.Get(),
                    result);
        return;
    }
    budget.Arm(*stream, "sending datamap");
    Plinth::Ref<RequestImpl> self(this);
    auto onWritten = [self](Plinth::System::Stream* written, const Plinth::Exception* failure) {
        self->SendDatamapCb(written, failure);
    };
    try {
        // Content follows a successful response: let the stream send the two together.
        if (error == 0) {
            stream->AsyncWriteMore(datamapBuffer, length, std::move(onWritten));
        } else {
            stream->AsyncWrite(datamapBuffer, length, std::move(onWritten));
        }
    } catch (const Plinth::Exception& failure) {
        LogInternal(*logger, kLogError, "AsyncWrite failed on %1: %2", stream.Get(), failure);
    }
}

void RequestImpl::SendDatamapCb(Plinth::System::Stream* written, const Plinth::Exception* failure) {
    if (failure != nullptr) {
        LogInternal(*logger, kLogError, "Sending datamap failed on %1: %2", written, failure);
        return;
    }
    std::free(std::exchange(datamapBuffer, nullptr));
    if (!budget.Spend()) {
        LogInternal(*logger, kLogError, "Client too slow, took %1 seconds to receive datamap",
                    budget.SecondsUsed());
        return;
    }
    // The answer's bytes are usually only held by the stream, so this runs on the worker that
    // answered: the content follows without a hand-off to another thread.
    if (error == 0)
        SendContent();
}

void RequestImpl::SendContent() {
    REQUEST_VERIFY(error == 0);
    REQUEST_VERIFY(contentSize != -1);
    if (fromCache) {
        REQUEST_VERIFY(cacheFile);
        REQUEST_VERIFY(!contentFile);
        StartTransfer(cacheFile, kCacheSource);
        return;
    }
    if (!cacheFile)
        OpenCacheCopy();
    REQUEST_VERIFY(contentFile);
    StartTransfer(contentFile, kDatastoreSource);
}

void RequestImpl::OpenCacheCopy() {
    // Content without a modification time cannot be named in the cache: it is served uncached.
    const Plinth::Ref<ContentCache>& cache = TsContext::GetInstance()->GetCache();
    if (!cache || mtime.tv_sec == 0)
        return;
    REQUEST_VERIFY(!contentPath.empty());
    if (!TsContext::GetInstance()->GetSlowman()->MakeRoomFor(kDescriptorsOfACopy)) {
        LogInternal(*logger, kLogVerbose, "No copy of %1 for the cache: descriptors are short",
                    resource);
        return;
    }
    try {
        cacheFile = cache->Add(contentPath, mtime, contentSize, contentStatus);
        copyClaim = DescriptorClaim(kDescriptorsOfACopy);
    } catch (const Plinth::Exception&) {
        // Not cacheable now (no room, no cache directory): serve without writing through.
    }
}

void RequestImpl::StartTransfer(Plinth::Ref<Plinth::System::File> source,
                                const SourceTexts& texts) {
    // A cache copy is on the local disk; the repository may be on storage that can hang.
    bool mayHang = !fromCache && !contentLocal;
    auto transfer = Plinth::MakeRef<ContentTransfer>(stream, std::move(source), texts,
                                                     static_cast<uint64_t>(contentSize), budget,
                                                     resource, sharedLogger.Get(), mayHang);
    transfer->CheckAgainst(contentStatus);
    // The copy settles on its own, after this request is gone if it falls behind.
    if (cacheFile && !fromCache)
        transfer->CopyTo(std::move(cacheFile), SettleCacheCopy());
    Plinth::Ref<RequestImpl> self(this);
    transfer->Start([self](ContentTransfer::Outcome outcome, uint64_t sent) {
        self->TransferFinished(outcome, sent);
    });
}

void RequestImpl::TransferFinished(ContentTransfer::Outcome outcome, uint64_t sent) {
    bytesSent = sent;
    complete = outcome == ContentTransfer::Outcome::kComplete;
    // A copy that cannot be read whole is of no use to the next request either.
    if (fromCache && outcome == ContentTransfer::Outcome::kSourceFailed)
        DropCache();
}

void RequestImpl::DropCache() {
    LogInternal(*logger, kLogVerbose, "Dropping the cache for resource %1", resource);
    ReleaseCacheFile();
    const Plinth::Ref<ContentCache>& cache = TsContext::GetInstance()->GetCache();
    if (!cache)
        return;
    REQUEST_VERIFY(!contentPath.empty());
    REQUEST_VERIFY(mtime.tv_sec != 0);
    REQUEST_VERIFY(contentSize != -1);
    try {
        cache->Drop(contentPath, mtime, contentSize);
    } catch (const Plinth::Exception&) {
        // Nothing more to undo here.
    }
}

void RequestImpl::ReleaseCacheFile() {
    // A copy served from the cache is shared with the cache and with other requests: it closes
    // with the last of them. A copy being written belongs to the transfer.
    cacheFile.Reset();
}

}  // namespace Tessary
