/*
 * Resolves a request to one file under the repository root, checks it with stat, and gives the
 * request either a cached copy or the datastore file before calling Respond. Download wraps Serve
 * and turns a thrown TsClientException into a delayed failure and a TsException into an immediate
 * one. Serve records the content source and size before trying the cache, so both routes answer
 * with the same values. Exceptions of other types pass through Download.
 */
#include "service/dsDownloader.h"

#include <sys/stat.h>

#include <cerrno>

#include "platform/plinth/systemFactory.h"
#include "service/datamapUtil.h"
#include "service/tsContext.h"
#include "service/tsException.h"
#include "service/validator.h"

namespace Tessary {
namespace {

using Plinth::Service::kLogError;
using Plinth::Service::kLogInfo;
using Plinth::Service::kLogVerbose;
using Plinth::Service::kLogWarning;
using Plinth::Service::LogInternal;
using Plinth::System::File;

constexpr uint32_t kDatastoreOpenFlags = File::kOpenNoAccessTime | File::kOpenCloseOnExec;

}  // namespace

DsDownloader::DsDownloader()
    : logger(Plinth::Service::Logger::Root().CreateLogger("DsDownloader")) {}

std::string DsDownloader::GetDatastorePath(const DsRequest& request) const {
    return GetResourceDirectory(TsContext::GetInstance()->GetRepository().root,
                                request.GetResourceName()) +
           "/" + request.GetContentFileName();
}

bool DsDownloader::StatRegularFile(const std::string& path, int64_t& modificationTime,
                                   int64_t& size) const {
    struct stat status {};
    // ::stat follows symbolic links, so a link to a regular file passes the check below.
    if (::stat(path.c_str(), &status) != 0) {
        LogInternal(*logger, kLogVerbose, "Failed to stat path %1: %2", path,
                    Plinth::ErrnoFormatter(errno));
        return false;
    }
    if (!S_ISREG(status.st_mode)) {
        LogInternal(*logger, kLogInfo, "Path %1 is not a regular file", path);
        return false;
    }
    // st_mtime has whole-second resolution, so two writes in the same second that keep the size
    // look unchanged to the cache lookup.
    modificationTime = status.st_mtime;
    size = status.st_size;
    return true;
}

void DsDownloader::Download(DsRequest& request) {
    try {
        Serve(request);
    } catch (const TsClientException& failure) {
        // Client-side faults get the delayed answer; service-side faults fail at once.
        request.FailDelayed(failure.GetErrorNumber(), failure.what());
    } catch (const TsException& failure) {
        request.FailNow(failure.GetErrorNumber(), failure.what());
    }
}

void DsDownloader::Serve(DsRequest& request) {
    request.SetState(kStateDownloading);
    std::string path = GetDatastorePath(request);
    LogInternal(*logger, kLogVerbose, "Accessing %1 metadata for %2 from datastore", path,
                request.GetResource());

    int64_t modificationTime = 0;
    int64_t size = 0;
    // Any stat failure, permission denied included, is answered as not found, and that answer is
    // delayed.
    if (!StatRegularFile(path, modificationTime, size)) {
        request.FailDelayed(kErrorNotFound, "Resource not found");
        return;
    }
    // Strictly greater: 536870912 bytes is served, 536870913 is refused, and the refusal is
    // immediate rather than delayed.
    if (size > kMaxResourceSize) {
        LogInternal(*logger, kLogError, "Resource %1 size (%2 bytes) is bigger than max %3",
                    request.GetResource(), size, kMaxResourceSize);
        request.FailNow(kErrorTooBig, "Too big resource " + request.GetResource());
        return;
    }
    request.SetContentSource(path, modificationTime);
    request.SetContentSize(size);

    std::string cacheFailure = "content cache is not available";
    // With no cache, the lookup is skipped and the default reason is what gets logged below.
    if (Plinth::Ref<ContentCache> cache = TsContext::GetInstance()->GetCache()) {
        try {
            // Any Plinth::Exception from Lookup falls through to the datastore; its text is kept
            // only for the log line.
            Plinth::Ref<File> cached = cache->Lookup(path, modificationTime, size);
            LogInternal(*logger, kLogVerbose, "Accessing %1 from cache", request.GetResource());
            request.SetCacheFile(std::move(cached));
            request.Respond();
            return;
        } catch (const Plinth::Exception& failure) {
            cacheFailure = failure.what();
        }
    }
    // Throws TsException on failure, which Download turns into FailNow with kErrorServiceSide.
    Plinth::Ref<File> content = OpenDatastoreFile(request, path, size);
    LogInternal(*logger, kLogVerbose, "Unable to access %1 from cache: %2", request.GetResource(),
                cacheFailure);
    request.SetContentFile(std::move(content));
    request.Respond();
}

Plinth::Ref<File> DsDownloader::OpenDatastoreFile(const DsRequest& request, const std::string& path,
                                                  int64_t expectedSize) const {
    Plinth::Ref<File> file;
    int64_t actualSize = 0;
    try {
        file = Plinth::System::GetSystemFactory().CreateFile(path);
        LogInternal(*logger, kLogVerbose, "Accessing %1 for %2 from datastore", path,
                    request.GetResource());
        file->Open(File::kAccessRead, kDatastoreOpenFlags);
        actualSize = file->GetSize();
    } catch (const Plinth::Exception& failure) {
        LogInternal(*logger, kLogVerbose, "Unable to access %1 from datastore: %2", path, failure);
        throw TsException(kErrorServiceSide,
                          "Datastore access failed for " + request.GetResource());
    }
    // The file can change between the stat and the open; a different size would contradict the
    // size already set on the request, so the handle is closed and the request fails on the
    // service's side.
    if (actualSize != expectedSize) {
        LogInternal(*logger, kLogWarning,
                    "Content size mismatch for %1; expected %2 bytes, actual %3 bytes",
                    request.GetResource(), expectedSize, actualSize);
        file->Close();
        throw TsException(kErrorServiceSide, "Inconsistent file size for " + request.GetResource());
    }
    return file;
}

}  // namespace Tessary
