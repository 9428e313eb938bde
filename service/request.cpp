/*
 * Serves one client request: it first sends a datamap with the error code, any message and, on
 * success, the content size, then streams the content in chunks read from either a cache hit or
 * the content file. When the content file is read, each chunk can also be written into a new cache
 * copy. Control passes Respond, SendDatamap, SendDatamapCb, then thread-pool runs of SendContent,
 * whose write callback queues the next run. Only one chunk is ever in flight, and each async step
 * holds a reference to the request. The destructor settles the outcome: it records statistics and
 * commits or drops the cache copy according to `complete`.
 */
#include "service/request.h"

#include <algorithm>
#include <cstdlib>

#include "lib/dataMap/dataMapHolder.h"
#include "lib/protocol/protocol.h"
#include "platform/plinth/stringUtil.h"
#include "platform/plinth/threadPool.h"
#include "platform/util/util.h"
#include "service/accessRules.h"
#include "service/datamapUtil.h"
#include "service/slowman.h"
#include "service/statistics.h"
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
// 300 s in microseconds: the total write time allowed for the datamap and all content chunks
// together.
constexpr int64_t kMaxWriteTimeUs = 300000000;
// 60 s: no single write may wait longer than this, even when more of the total remains.
constexpr int64_t kPerWriteTimeoutUs = 60000000;
constexpr int64_t kMicrosPerSecond = 1000000;

#define REQUEST_VERIFY(cond) UTIL_VERIFY(cond, kSource)

// Every request logs through this one logger: they come and go with connections, and a logger
// each would cost allocations for nothing.
Plinth::Service::StaticLogger sharedLogger("RequestImpl");

}  // namespace

// The logger comes from the shared one; the rules are kept as text and are only parsed when
// IsAccessAllowed runs.
RequestImpl::RequestImpl(std::string resource, std::string grantRules, std::string denyRules,
                         Plinth::System::Stream* stream)
    : logger(sharedLogger.Get()),
      resource(std::move(resource)),
      grantRules(std::move(grantRules)),
      denyRules(std::move(denyRules)),
      stream(stream) {}

// Statistics are recorded first, while `complete`, `fromCache` and `bytesSent` hold their final
// values.
RequestImpl::~RequestImpl() {
    Statistics::CountResponse(complete, fromCache, bytesSent);
    stream->Close();
    CloseFile(contentFile, "Failed to close file handle for resource %1: %2");
    if (cacheFile) {
        CloseFile(cacheFile, "Failed to close cache handle for resource %1: %2");
        // A copy being written through from the content file is settled here. A cache hit is not,
        // and after DropCache `cacheFile` is already null, so an entry is never dropped twice.
        if (!fromCache)
            FinishCacheCopy();
    }
    std::free(datamapBuffer);
}

void RequestImpl::FinishCacheCopy() {
    Plinth::Ref<ContentCache> cache = TsContext::GetInstance()->GetCache();
    if (!cache)
        return;
    try {
        if (complete) {
            // Only a copy whose every chunk was read and delivered to the client is committed; any
            // other copy is dropped under the same path, mtime and size it was added with.
            cache->Commit(contentPath, mtime, contentSize);
        } else {
            cache->Drop(contentPath, mtime, contentSize);
        }
    } catch (const Plinth::Exception&) {
        // The cache keeps its own record of what went wrong.
    }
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
    // A second error replaces the first one, and only the latest is sent.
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
    SetError(code, message);
    // Instead of answering at once, the request is handed to the context's Slowman, which receives
    // `this`.
    TsContext::GetInstance()->GetSlowman()->DelayResponse(this);
}

void RequestImpl::FailNow(uint32_t code, const std::string& message) {
    SetError(code, message);
    Respond();
}

std::string RequestImpl::GetContentFileName() const {
    std::string metadataFile = TsContext::GetInstance()->GetMetadataFile();
    // A resource ending in '/', naming the metadata file, or equal to `resourceName` is answered
    // with the metadata file name.
    if (Plinth::StringUtil::EndsWith(resource, "/") ||
        Plinth::StringUtil::EndsWith(resource, metadataFile) || resource == resourceName) {
        return metadataFile;
    }
    // Returns the last component, so "/a/b/file.txt" gives "file.txt". With no '/', rfind gives
    // npos, npos + 1 wraps to 0, and the whole resource is returned.
    return resource.substr(resource.rfind('/') + 1);
}

void RequestImpl::SetContentSize(int64_t size) {
    LogInternal(*logger, kLogDebug, "Setting contentSize to %1, was %2", size, contentSize);
    contentSize = size;
}

void RequestImpl::SetContentSource(const std::string& path, int64_t modificationTime) {
    contentPath = path;
    mtime = modificationTime;
}

void RequestImpl::SetCacheFile(Plinth::Ref<Plinth::System::File> file) {
    cacheFile = std::move(file);
    // `fromCache` marks a cache hit; a write-through copy made by OpenCacheCopy sets `cacheFile`
    // but not this flag.
    fromCache = true;
}

void RequestImpl::SetContentFile(Plinth::Ref<Plinth::System::File> file) {
    contentFile = std::move(file);
}

void RequestImpl::Respond() {
    SetState(kStateResponding);
    // Errors above kLastAnsweredError get no datamap at all; the client only sees the stream
    // closed by the destructor.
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
        // A success must carry a size, because SendContent compares every read against it.
        REQUEST_VERIFY(contentSize != -1);
        fieldsSet = fieldsSet && DatamapUtil::SetContentSize(response, contentSize);
    } else if (contentSize >= 0) {
        LogInternal(*logger, kLogVerbose, "ContentSize %1 with error %2 for %3", contentSize, error,
                    resource);
    }
    // If any field could not be set, nothing is sent and the request ends here.
    if (!fieldsSet)
        return;

    // Frees any earlier buffer before Serialize fills the pointer again. The buffer must outlive
    // the async write, so it is freed only in the callback or the destructor.
    std::free(std::exchange(datamapBuffer, nullptr));
    uint32_t length = 0;
    if (int32_t result = response.Serialize(datamapBuffer, length); result != DmSuccess) {
        LogInternal(*logger, kLogError, "Failed to serialize datamap for %1: %2", stream.Get(),
                    result);
        return;
    }
    ArmWriteTimeout("sending datamap");
    // The reference taken into the callback keeps the request alive until the write has finished.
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
    // `writeTime` adds up every write's duration, so the datamap counts against the same 300 s as
    // the content.
    writeTime += Plinth::System::GetMonotonicTime() - writeStart;
    if (writeTime >= kMaxWriteTimeUs) {
        LogInternal(*logger, kLogError, "Client too slow, took %1 seconds to receive datamap",
                    writeTime / kMicrosPerSecond);
        return;
    }
    if (error == 0)
        QueueSendContent();
}

void RequestImpl::QueueSendContent() {
    Plinth::Ref<RequestImpl> self(this);
    Plinth::System::GetThreadPool().Queue([self] { self->SendContent(); });
}

void RequestImpl::SendContent() {
    REQUEST_VERIFY(error == 0);
    REQUEST_VERIFY(contentSize != -1);
    if (fromCache) {
        REQUEST_VERIFY(cacheFile);
        REQUEST_VERIFY(!contentFile);
        SendFromCache();
        return;
    }
    // A cache copy is begun only before the first chunk. A copy that could not be added, or was
    // dropped midway, is therefore never restarted partway through the content.
    if (bytesSent == 0 && !cacheFile)
        OpenCacheCopy();
    REQUEST_VERIFY(contentFile);
    SendFromContentFile();
}

void RequestImpl::OpenCacheCopy() {
    // Content without a modification time cannot be named in the cache: it is served uncached.
    Plinth::Ref<ContentCache> cache = TsContext::GetInstance()->GetCache();
    if (!cache || mtime == 0)
        return;
    REQUEST_VERIFY(!contentPath.empty());
    try {
        cacheFile = cache->Add(contentPath, mtime, contentSize);
    } catch (const Plinth::Exception&) {
        // Not cacheable now (no room, no cache directory): serve without writing through.
    }
}

size_t RequestImpl::ReadChunk(Plinth::System::File& file, const char* fileKind) {
    // With a chunk size C and a content size of 2.5C, the reads give C, C and 0.5C; the third is
    // short and reaches the size, so `lastChunk` is set. With a content size of 2C, a third read
    // returns 0, and that zero count is what marks the end.
    size_t count = file.Read(buffer, kChunkSize);
    uint64_t total = bytesSent + count;
    auto expected = static_cast<uint64_t>(contentSize);
    // A short read that stops below the expected size, including a read of 0 bytes, means the file
    // shrank. With a content size of 0, the first read of 0 bytes passes this check and ends the
    // request as complete.
    if (count < kChunkSize && total < expected) {
        LogInternal(*logger, kLogError,
                    std::string(fileKind) + " has less data %1 for %2 than expected size %3", total,
                    resource, contentSize);
        throw Plinth::Exception(std::string(fileKind) + " too small");
    }
    if (total > expected) {
        LogInternal(*logger, kLogError,
                    std::string(fileKind) + " has more data %1 for %2 than expected size %3", total,
                    resource, contentSize);
        throw Plinth::Exception(std::string(fileKind) + " too big");
    }
    // A regular file reads short only at its end: a short chunk that brings the total to the
    // expected size is the last one, and no further read is needed to find the end.
    lastChunk = count > 0 && count < kChunkSize && total == expected;
    return count;
}

void RequestImpl::SendFromCache() {
    try {
        size_t count = ReadChunk(*cacheFile, "Cache file");
        // Zero bytes with no error means every expected byte has already been delivered.
        if (count == 0) {
            complete = true;
            return;
        }
        WriteToClient(count);
    } catch (const Plinth::Exception& failure) {
        LogInternal(*logger, kLogError,
                    "Failed to read content from cache file for resource %1: %2", resource,
                    failure);
        // A cache file that reads wrong is dropped from the cache. The response then stops with
        // `complete` false.
        DropCache();
    }
}

void RequestImpl::SendFromContentFile() {
    try {
        size_t count = ReadChunk(*contentFile, "Content file");
        if (count == 0) {
            complete = true;
        } else if (cacheFile) {
            WriteToCache(count);
        } else {
            WriteToClient(count);
        }
    } catch (const Plinth::Exception& failure) {
        // The unfinished cache copy is dropped when the request goes.
        LogInternal(*logger, kLogError,
                    "Failed to read content from content file for resource %1: %2", resource,
                    failure);
    }
}

void RequestImpl::WriteToCache(size_t count) {
    try {
        // Writes go to the cache before the client. The shared `buffer` is read again only after
        // the client write's callback, so it is never overwritten while a write is pending.
        size_t written = cacheFile->Write(buffer, count);
        if (written < count) {
            LogInternal(*logger, kLogError,
                        "Short write to cache file for %1, wrote %2, expected %3", resource,
                        written, count);
            // The throw is caught just below: a short write drops the copy the same way a failed
            // write does.
            throw Plinth::Exception("Short write to content file");
        }
    } catch (const Plinth::Exception& failure) {
        LogInternal(*logger, kLogError, "Failed to write content to cache file for resource %1: %2",
                    resource, failure);
        DropCache();
    }
    // The client gets the chunk whether or not the cache took it.
    WriteToClient(count);
}

void RequestImpl::WriteToClient(size_t count) {
    ArmWriteTimeout("sending content");
    // `pendingWrite` holds the chunk until its write succeeds, so `bytesSent` counts only bytes
    // the stream has written.
    pendingWrite = count;
    Plinth::Ref<RequestImpl> self(this);
    try {
        stream->AsyncWrite(
            buffer, count,
            [self](Plinth::System::Stream* written, const Plinth::Exception* failure) {
                self->SendContentCb(written, failure);
            });
    } catch (const Plinth::Exception& failure) {
        LogInternal(*logger, kLogError, "AsyncWrite failed on %1: %2", stream.Get(), failure);
    }
}

void RequestImpl::SendContentCb(Plinth::System::Stream* written, const Plinth::Exception* failure) {
    if (failure != nullptr) {
        LogInternal(*logger, kLogError, "Write failed on %1: %2", written, failure);
        return;
    }
    bytesSent += std::exchange(pendingWrite, 0);
    writeTime += Plinth::System::GetMonotonicTime() - writeStart;
    if (writeTime >= kMaxWriteTimeUs) {
        LogInternal(*logger, kLogError, "Client too slow, took %1 seconds to receive %2 bytes",
                    writeTime / kMicrosPerSecond, bytesSent);
        return;
    }
    // The last short chunk ends the request here without another read. Otherwise the next chunk is
    // read on the thread pool.
    if (lastChunk) {
        complete = true;
        return;
    }
    QueueSendContent();
}

void RequestImpl::ArmWriteTimeout(const char* description) {
    writeStart = Plinth::System::GetMonotonicTime();
    // The timeout is the smaller of what remains of the 300 s and 60 s. For example, after 270 s
    // already spent, the next write gets 30 s.
    stream->SetWriteTimeout(std::min(kMaxWriteTimeUs - writeTime, kPerWriteTimeoutUs),
                            Plinth::System::Stream::kTimeoutPerOperation, description);
}

void RequestImpl::DropCache() {
    LogInternal(*logger, kLogVerbose, "Dropping the cache for resource %1", resource);
    // Closing and resetting `cacheFile` here stops later chunks from writing to it and keeps the
    // destructor from settling it again.
    CloseFile(cacheFile, "Failed to close cache handle for resource %1: %2");
    Plinth::Ref<ContentCache> cache = TsContext::GetInstance()->GetCache();
    if (!cache)
        return;
    REQUEST_VERIFY(!contentPath.empty());
    REQUEST_VERIFY(mtime != 0);
    REQUEST_VERIFY(contentSize != -1);
    try {
        cache->Drop(contentPath, mtime, contentSize);
    } catch (const Plinth::Exception&) {
        // Nothing more to undo here.
    }
}

void RequestImpl::CloseFile(Plinth::Ref<Plinth::System::File>& file, const char* failureFormat) {
    if (!file)
        return;
    if (int result = file->Close(); result != 0) {
        // The failure is only logged; the handle is reset whether or not Close succeeded.
        LogInternal(*logger, kLogError, failureFormat, resource, Plinth::ErrnoFormatter(result));
    }
    file.Reset();
}

}  // namespace Tessary
