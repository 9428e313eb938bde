// Finds the one file of the repository a validated request maps to, and a readable handle on it
// (a cached copy, or the datastore file itself), then starts the response. Finding it waits on
// storage, so it runs on an I/O thread (inline where the storage is local; see ioPool.h) and
// only its findings come back to the request's loop.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/plinth/file.h"
#include "platform/plinth/log.h"
#include "platform/plinth/object.h"
#include "service/cache/contentCache.h"
#include "service/repository/repositoryPath.h"
#include "service/request/request.h"

namespace Tessary {

template <typename RequestT>
class Downloader : public Plinth::Shared<Downloader<RequestT>> {
  public:
    // Ends in the request's Respond, FailDelayed or FailNow.
    virtual void Download(RequestT& request) = 0;

  protected:
    ~Downloader() override = default;
};

// Threads: Download on the request's loop; Find on an I/O thread or that loop.
class DsDownloader final : public Downloader<DsRequest> {
  public:
    // Larger resources are refused; a resource of exactly this size is served.
    static constexpr int64_t kMaxResourceSize = 536870912;

    // What the storage is asked, copied from the request so that the I/O thread never
    // touches the request itself.
    struct Lookup {
        RepositoryRoot root;
        bool local = false;        // the root's file system cannot hang
        std::string resource;      // the request path, for the log
        std::string resourceName;  // the resource directory below the root
        std::string fileName;      // the file in it
    };
    // What the storage answered.
    struct Findings {
        uint32_t error = 0;  // a failure to answer with, 0 when there is content
        bool delayed = false;
        std::string message;
        std::string path;
        timespec modificationTime{};
        int64_t size = -1;
        ContentCache::VerifiedCopy cached;  // a hit, or
        Plinth::Ref<Plinth::System::File> content;
        struct stat opened {};
        DescriptorClaim claim;  // the content's descriptor, for as long as it is sent
        bool local = false;     // the content's file system cannot hang
    };

    DsDownloader();
    void Download(DsRequest& request) override;
    Findings Find(const Lookup& lookup) const;

  private:
    ~DsDownloader() override = default;
    // Throws TsException or TsClientException instead of answering with a failure.
    void Search(const Lookup& lookup, Findings& findings) const;
    void Answer(DsRequest& request, Findings& findings) const;
    // The file found inside the repository, as `name` in the resource directory (`below` names
    // it from the root, `path` in full for the log); nothing (with the reason logged) unless it
    // is a regular file there. Throws TsException when the system could not look.
    std::optional<RepositoryEntry> StatRegularFile(const RepositoryRoot& root,
                                                   const RepositoryDirectory& directory,
                                                   const std::string& name,
                                                   const std::string& below,
                                                   const std::string& path) const;
    // Opens the file that StatRegularFile found; no file when what is there by now is not a
    // regular file. Throws TsException when it cannot be opened or its size is no longer
    // expectedSize.
    RepositoryEntry::OpenedFile OpenDatastoreFile(const Lookup& lookup, const std::string& path,
                                                  const RepositoryEntry& entry,
                                                  int64_t expectedSize) const;

    Plinth::Ref<Plinth::Service::Logger> logger;
};

}  // namespace Tessary
