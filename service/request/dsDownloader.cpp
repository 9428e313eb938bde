/*
 * Finds the one repository file a request maps to and answers the request with it or with a
 * failure. Download copies what the storage needs into a Lookup, then runs Find inline when the
 * root is local, or submits it to the I/O pool with a callback that answers and one that fails the
 * request if storage never answers. Find turns the exceptions thrown by Search into Findings,
 * client failures marked delayed. Search resolves the resource directory, stats and size-checks
 * the file, then takes a verified cache copy or opens the datastore file. Answer turns the
 * Findings into FailDelayed, FailNow or content plus Respond.
 */
#include "service/request/dsDownloader.h"

#include <memory>

#include "service/ioPool.h"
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

// A root that is not open gets a default RepositoryDirectory instead of a lookup through it;
// Search then reports the closed root itself.
RepositoryDirectory FindDirectory(const RepositoryRoot& root, std::string_view resourceName) {
    return root.IsOpen() ? RepositoryDirectory(root, resourceName) : RepositoryDirectory();
}

// A missing file is answered in these words alone; the failures thrown as exceptions carry the
// framework's text for their error number besides.
void AnswerMissing(DsDownloader::Findings& findings) {
    // Marked delayed, so Answer sends it through FailDelayed like the not-found answers thrown as
    // TsClientException.
    findings.error = kErrorNotFound;
    findings.delayed = true;
    findings.message = "Resource not found";
}

}  // namespace

// One logger per downloader, held by Ref for its lifetime.
DsDownloader::DsDownloader()
    : logger(Plinth::Service::Logger::Root().CreateLogger("DsDownloader")) {}

void DsDownloader::Download(DsRequest& request) {
    request.SetState(kStateDownloading);
    // The root of the configuration this request started with, for the whole request: a reload
    // cannot split it.
    TsContext::RequestSettings settings = TsContext::GetInstance()->GetRequestSettings();
    // The root is moved out of the settings copy; the file name comes from the request, falling
    // back to the configured metadata file name.
    Lookup lookup{std::move(settings.serving.root), settings.serving.local, request.GetResource(),
                  request.GetResourceName(), request.GetContentFileName(settings.metadataFile)};
    // Local storage cannot hang, so Find and Answer run right here on the request's loop with no
    // hand-off.
    if (lookup.local) {
        Findings findings = Find(lookup);
        return Answer(request, findings);
    }
    // Names the resource directory for Submit and for the text logged and sent if storage never
    // answers.
    std::string what = GetResourceDirectory(lookup.root.GetPath(), lookup.resourceName);
    // Shared by the find and found callbacks: find fills it on the I/O thread, found reads it on
    // the loop; the shared_ptr keeps it alive for whichever runs last.
    auto findings = std::make_shared<Findings>();
    Plinth::Ref<DsDownloader> self(this);
    // Both Refs keep the downloader and the request alive until the callbacks holding them are
    // gone.
    Plinth::Ref<DsRequest> waiting(&request);
    auto find = [self, lookup = std::move(lookup), findings] { *findings = self->Find(lookup); };
    auto found = [self, waiting, findings] { self->Answer(*waiting, *findings); };
    // The wait arrives in microseconds and is logged in whole milliseconds, e.g. 2500000 us as
    // 2500 ms.
    auto unanswered = [self, waiting, what](int64_t waitedUs) {
        LogInternal(*self->logger, kLogError,
                    "Storage did not answer for %1 (request %2) within %3 ms; closing unanswered",
                    what, waiting->GetResource(), waitedUs / 1000);
        waiting->FailNow(kErrorServiceSide, "Storage did not answer for " + what);
    };
    // A refusal from the pool fails the request at once with a service-side error.
    if (!IoPool::Submit(what, std::move(find), std::move(found), std::move(unanswered))) {
        LogInternal(*logger, kLogError,
                    "Every I/O thread is busy and the queue is full; closing request for %1 "
                    "unanswered",
                    request.GetResource());
        request.FailNow(kErrorServiceSide, "Storage queue full");
    }
}

DsDownloader::Findings DsDownloader::Find(const Lookup& lookup) const {
    Findings findings;
    // Client failures come back delayed, any other TsException immediate; exceptions of other
    // types leave Find.
    auto failed = [](const TsException& failure, bool delayed) {
        Findings answer;
        answer.error = static_cast<uint32_t>(failure.GetErrorNumber());
        answer.delayed = delayed;
        answer.message = failure.what();
        return answer;
    };
    try {
        Search(lookup, findings);
    } catch (const TsClientException& failure) {
        findings = failed(failure, true);
    } catch (const TsException& failure) {
        findings = failed(failure, false);
    }
    return findings;
}

void DsDownloader::Search(const Lookup& lookup, Findings& findings) const {
    const std::string& resource = lookup.resource;
    // A copy, so a reopened root below never changes the Lookup shared with the caller.
    RepositoryRoot root = lookup.root;
    RepositoryDirectory directory = FindDirectory(root, lookup.resourceName);
    // Retried only when the directory was not found and the configured root is no longer linked
    // in; a found directory, or a root still linked, keeps the first answer.
    if (directory.GetOutcome() != RepositoryEntry::Outcome::kFound && !root.IsStillLinked()) {
        // Deleted since the configuration was loaded: the answer is what a root opened now
        // gives, which is usually none.
        root = RepositoryRoot(root.GetPath());
        directory = FindDirectory(root, lookup.resourceName);
    }
    // Checked after the retry, so it judges the root actually used.
    if (!root.IsOpen()) {
        LogInternal(*logger, kLogError, "Repository root %1 is non-accessible directory: %2",
                    root.GetPath(), Plinth::ErrnoFormatter(root.GetError()));
        throw TsException(kErrorServiceSide, "Inaccessible repository root " + root.GetPath());
    }
    // Named only when something goes wrong.
    auto resourceDirectory = [&] {
        return GetResourceDirectory(root.GetPath(), lookup.resourceName);
    };
    // Descriptors or memory short, an I/O error: the directory may well be there, and a "not
    // found" would be a lie the client acts on. The connection is closed unanswered instead.
    switch (directory.GetOutcome()) {
        case RepositoryEntry::Outcome::kFound:
            break;
        case RepositoryEntry::Outcome::kFailed:
            LogInternal(*logger, kLogError, "Cannot look up resource directory %1 for %2: %3",
                        resourceDirectory(), resource,
                        Plinth::ErrnoFormatter(directory.GetError()));
            throw TsException(kErrorServiceSide,
                              "Resource directory lookup failed for " + resource);
        case RepositoryEntry::Outcome::kOutside:
            // Answered as a missing one, so a client learns nothing about what lies outside.
            LogInternal(*logger, kLogWarning,
                        "Resource directory %1 for %2 leads out of the repository",
                        resourceDirectory(), resource);
            throw TsClientException(kErrorNotFound, "Parent resource not found");
        case RepositoryEntry::Outcome::kMissing:
            LogInternal(*logger, kLogVerbose,
                        "Parent resource %1 not found for %2, taking slow path",
                        resourceDirectory(), resource);
            throw TsClientException(kErrorNotFound, "Parent resource not found");
    }

    // The file's path from the root, e.g. resourceName "a/b" and fileName "meta" give "a/b/meta".
    std::string below = lookup.resourceName + "/" + lookup.fileName;
    std::string path = GetResourceDirectory(root.GetPath(), below);
    LogInternal(*logger, kLogVerbose, "Accessing %1 metadata for %2 from datastore", path,
                resource);
    std::optional<RepositoryEntry> entry =
        StatRegularFile(root, directory, lookup.fileName, below, path);
    // Outside, missing or not a regular file: all answered as a delayed not-found.
    if (!entry)
        return AnswerMissing(findings);
    int64_t size = entry->GetStatus().st_size;
    // A resource of exactly kMaxResourceSize passes; one byte more is refused.
    if (size > kMaxResourceSize) {
        LogInternal(*logger, kLogError, "Resource %1 size (%2 bytes) is bigger than max %3",
                    resource, size, kMaxResourceSize);
        throw TsException(kErrorTooBig, "Too big resource " + resource);
    }
    // Filled before the cache is asked, so a hit and a datastore read both carry path, time and
    // size.
    findings.path = std::move(path);
    findings.local = lookup.local;
    findings.modificationTime = entry->GetStatus().st_mtim;
    findings.size = size;

    std::string cacheFailure;
    // A hit returns with no datastore file opened; a throwing Lookup counts a miss and keeps its
    // text, logged only once the datastore file is open.
    if (const Plinth::Ref<ContentCache>& cache = TsContext::GetInstance()->GetCache()) {
        try {
            findings.cached = cache->Lookup(findings.path, entry->GetStatus());
            Statistics::CountCache(Statistics::CacheEvent::kHit);
            LogInternal(*logger, kLogVerbose, "Accessing %1 from cache", resource);
            return;
        } catch (const Plinth::Exception& failure) {
            Statistics::CountCache(Statistics::CacheEvent::kMiss);
            cacheFailure = failure.what();
        }
    } else {
        cacheFailure = "content cache is not available";
    }
    // The size stat gave is passed on so the open can notice a file that changed in between.
    RepositoryEntry::OpenedFile content = OpenDatastoreFile(lookup, findings.path, *entry, size);
    // The open can yield no file, and that is answered like a missing one rather than thrown.
    if (!content.file) {
        // Something put in the file's place that is not a file: as if the file were missing.
        LogInternal(*logger, kLogInfo, "Path %1 is not a regular file", findings.path);
        return AnswerMissing(findings);
    }
    LogInternal(*logger, kLogVerbose, "Unable to access %1 from cache: %2", resource, cacheFailure);
    findings.content = std::move(content.file);
    findings.opened = content.status;
    findings.claim = std::move(content.claim);
}

// Errors are checked first, so content fields are read only when error is 0; a cached copy wins
// over the datastore file.
void DsDownloader::Answer(DsRequest& request, Findings& findings) const {
    if (findings.error != 0 && findings.delayed)
        return request.FailDelayed(findings.error, findings.message);
    if (findings.error != 0)
        return request.FailNow(findings.error, findings.message);
    request.SetContentSource(std::move(findings.path), findings.modificationTime);
    request.SetContentSize(findings.size);
    if (findings.cached.file) {
        // The cached copy's verified status goes with it; the datastore branch instead hands over
        // the descriptor claim and the local flag.
        request.SetCacheFile(std::move(findings.cached.file), findings.cached.status);
    } else {
        request.SetContentFile(std::move(findings.content), findings.opened,
                               std::move(findings.claim), findings.local);
    }
    request.Respond();
}

std::optional<RepositoryEntry> DsDownloader::StatRegularFile(const RepositoryRoot& root,
                                                             const RepositoryDirectory& directory,
                                                             const std::string& name,
                                                             const std::string& below,
                                                             const std::string& path) const {
    // The lookup's outcome decides the answer below; only kFound goes on to the regular-file
    // check.
    RepositoryEntry entry = RepositoryEntry::ResolveIn(root, directory, below, name);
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
    // Found but not a regular file, e.g. a directory named like the content file: treated as
    // absent.
    if (!entry.IsRegularFile()) {
        LogInternal(*logger, kLogInfo, "Path %1 is not a regular file", path);
        return std::nullopt;
    }
    return entry;
}

RepositoryEntry::OpenedFile DsDownloader::OpenDatastoreFile(const Lookup& lookup,
                                                            const std::string& path,
                                                            const RepositoryEntry& entry,
                                                            int64_t expectedSize) const {
    RepositoryEntry::OpenedFile opened;
    try {
        LogInternal(*logger, kLogVerbose, "Accessing %1 for %2 from datastore", path,
                    lookup.resource);
        // Any SystemException from the open is handled below; other exceptions leave this method.
        opened = entry.OpenForReading(path);
    } catch (const Plinth::SystemException& failure) {
        // A file gone or replaced since it was examined is the ordinary race with a writer;
        // anything else (descriptors short, an I/O error) is the service's own trouble.
        bool raced = IsAbsence(failure.GetErrorNumber()) || failure.GetErrorNumber() == ESTALE;
        LogInternal(*logger, raced ? kLogVerbose : kLogError,
                    "Unable to access %1 from datastore: %2", path, failure);
        throw TsException(kErrorServiceSide, "Datastore access failed for " + lookup.resource);
    }
    // Checked only when a file was opened; no file goes back to Search as a missing one.
    if (opened.file && opened.status.st_size != expectedSize) {
        LogInternal(*logger, kLogWarning,
                    "Content size mismatch for %1; expected %2 bytes, actual %3 bytes",
                    lookup.resource, expectedSize, opened.status.st_size);
        // Closed before the throw, so a rejected file leaves no open descriptor behind.
        opened.file->Close();
        throw TsException(kErrorServiceSide, "Inconsistent file size for " + lookup.resource);
    }
    return opened;
}

}  // namespace Tessary
