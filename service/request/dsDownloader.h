// Maps a validated request to one file of the repository and hands the request a readable
// handle on it (a cached copy, or the datastore file itself), then starts the response.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/plinth/file.h"
#include "platform/plinth/log.h"
#include "platform/plinth/object.h"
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

class DsDownloader final : public Downloader<DsRequest> {
  public:
    // Larger resources are refused; a resource of exactly this size is served.
    static constexpr int64_t kMaxResourceSize = 536870912;

    DsDownloader();
    void Download(DsRequest& request) override;

    // The file found inside the repository, as `name` in the resource directory (`below` names
    // it from the root); nothing (with the reason logged) unless it is a regular file there.
    // Throws TsException when the system could not look.
    std::optional<RepositoryEntry> StatRegularFile(const RequestImpl::RepositoryView& view,
                                                   const std::string& name,
                                                   const std::string& below) const;
    // Opens the file that StatRegularFile found; no file when what is there by now is not a
    // regular file. Throws TsException when it cannot be opened or its size is no longer
    // expectedSize.
    RepositoryEntry::OpenedFile OpenDatastoreFile(const DsRequest& request, const std::string& path,
                                                  const RepositoryEntry& entry,
                                                  int64_t expectedSize) const;

  private:
    ~DsDownloader() override = default;
    void Serve(DsRequest& request);

    Plinth::Ref<Plinth::Service::Logger> logger;
};

}  // namespace Tessary
