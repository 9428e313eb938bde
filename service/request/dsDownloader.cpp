#include "service/request/dsDownloader.h"

#include "service/request/datamapUtil.h"
#include "service/request/tsException.h"
#include "service/request/validator.h"
#include "service/status/statistics.h"
#include "service/tsContext.h"

namespace Tessary {
namespace {

using Plinth::Service::kLogError;
using Plinth::Service::kLogInfo;
using Plinth::Service::kLogVerbose;
using Plinth::Service::kLogWarning;
using Plinth::Service::LogInternal;
using Plinth::System::File;

}  // namespace

DsDownloader::DsDownloader()
    : logger(Plinth::Service::Logger::Root().CreateLogger("DsDownloader")) {}

std::optional<RepositoryEntry> DsDownloader::StatRegularFile(
    const RequestImpl::RepositoryView& view, const std::string& name,
    const std::string& below) const {
    std::string path = GetResourceDirectory(view.root.GetPath(), below);
    RepositoryEntry entry = RepositoryEntry::ResolveIn(view.root, view.directory, below, name);
    switch (entry.GetOutcome()) {
        case RepositoryEntry::Outcome::kOutside:
            // Answered as a missing file, so a client learns nothing about what lies outside.
            LogInternal(*logger, kLogWarning, "Path %1 leads out of the repository", path);
            return std::nullopt;
        case RepositoryEntry::Outcome::kMissing:
            LogInternal(*logger, kLogVerbose, "Failed to stat path %1: %2", path,
                        Plinth::ErrnoFormatter(entry.GetError()));
            return std::nullopt;
        case RepositoryEntry::Outcome::kFailed:
            // The file may well be there: the service's failure, never a "not found".
            LogInternal(*logger, kLogError, "Cannot look up %1: %2", path,
                        Plinth::ErrnoFormatter(entry.GetError()));
            throw TsException(kErrorServiceSide, "Datastore lookup failed for " + path);
        case RepositoryEntry::Outcome::kFound:
            break;
    }
    if (!entry.IsRegularFile()) {
        LogInternal(*logger, kLogInfo, "Path %1 is not a regular file", path);
        return std::nullopt;
    }
    return entry;
}

void DsDownloader::Download(DsRequest& request) {
    try {
        Serve(request);
    } catch (const TsClientException& failure) {
        request.FailDelayed(failure.GetErrorNumber(), failure.what());
    } catch (const TsException& failure) {
        request.FailNow(failure.GetErrorNumber(), failure.what());
    }
}

void DsDownloader::Serve(DsRequest& request) {
    request.SetState(kStateDownloading);
    // What the validator found: the request's one view of the repository.
    RequestImpl::RepositoryView view = request.TakeRepositoryView();
    std::string name = request.GetContentFileName();
    std::string below = request.GetResourceName() + "/" + name;
    std::string path = GetResourceDirectory(view.root.GetPath(), below);
    LogInternal(*logger, kLogVerbose, "Accessing %1 metadata for %2 from datastore", path,
                request.GetResource());

    std::optional<RepositoryEntry> entry = StatRegularFile(view, name, below);
    if (!entry) {
        request.FailDelayed(kErrorNotFound, "Resource not found");
        return;
    }
    const timespec& modificationTime = entry->GetStatus().st_mtim;
    int64_t size = entry->GetStatus().st_size;
    if (size > kMaxResourceSize) {
        LogInternal(*logger, kLogError, "Resource %1 size (%2 bytes) is bigger than max %3",
                    request.GetResource(), size, kMaxResourceSize);
        request.FailNow(kErrorTooBig, "Too big resource " + request.GetResource());
        return;
    }
    request.SetContentSource(path, modificationTime);
    request.SetContentSize(size);

    std::string cacheFailure = "content cache is not available";
    if (Plinth::Ref<ContentCache> cache = TsContext::GetInstance()->GetCache()) {
        try {
            Plinth::Ref<File> cached = cache->Lookup(path, entry->GetStatus());
            Statistics::CountCache(Statistics::CacheEvent::kHit);
            LogInternal(*logger, kLogVerbose, "Accessing %1 from cache", request.GetResource());
            request.SetCacheFile(std::move(cached));
            request.Respond();
            return;
        } catch (const Plinth::Exception& failure) {
            Statistics::CountCache(Statistics::CacheEvent::kMiss);
            cacheFailure = failure.what();
        }
    }
    RepositoryEntry::OpenedFile content = OpenDatastoreFile(request, path, *entry, size);
    if (!content.file) {
        // Something put in the file's place that is not a file: as if the file were missing.
        LogInternal(*logger, kLogInfo, "Path %1 is not a regular file", path);
        request.FailDelayed(kErrorNotFound, "Resource not found");
        return;
    }
    LogInternal(*logger, kLogVerbose, "Unable to access %1 from cache: %2", request.GetResource(),
                cacheFailure);
    request.SetContentFile(std::move(content.file), content.status, std::move(content.claim));
    request.Respond();
}

RepositoryEntry::OpenedFile DsDownloader::OpenDatastoreFile(const DsRequest& request,
                                                            const std::string& path,
                                                            const RepositoryEntry& entry,
                                                            int64_t expectedSize) const {
    RepositoryEntry::OpenedFile opened;
    try {
        LogInternal(*logger, kLogVerbose, "Accessing %1 for %2 from datastore", path,
                    request.GetResource());
        opened = entry.OpenForReading(path);
    } catch (const Plinth::SystemException& failure) {
        // A file gone or replaced since it was examined is the ordinary race with a writer;
        // anything else (descriptors short, an I/O error) is the service's own trouble.
        bool raced = IsAbsence(failure.GetErrorNumber()) || failure.GetErrorNumber() == ESTALE;
        LogInternal(*logger, raced ? kLogVerbose : kLogError,
                    "Unable to access %1 from datastore: %2", path, failure);
        throw TsException(kErrorServiceSide,
                          "Datastore access failed for " + request.GetResource());
    }
    if (opened.file && opened.status.st_size != expectedSize) {
        LogInternal(*logger, kLogWarning,
                    "Content size mismatch for %1; expected %2 bytes, actual %3 bytes",
                    request.GetResource(), expectedSize, opened.status.st_size);
        opened.file->Close();
        throw TsException(kErrorServiceSide, "Inconsistent file size for " + request.GetResource());
    }
    return opened;
}

}  // namespace Tessary
