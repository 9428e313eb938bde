// Maps a validated request to one file of the repository and hands the request a readable
// handle on it (a cached copy, or the datastore file itself), then starts the response.
#pragma once

#include <cstdint>
#include <string>

#include "platform/plinth/file.h"
#include "platform/plinth/log.h"
#include "platform/plinth/object.h"
#include "service/request.h"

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

    std::string GetDatastorePath(const DsRequest& request) const;
    // False (with the reason logged) unless the path is a regular file.
    bool StatRegularFile(const std::string& path, int64_t& modificationTime, int64_t& size) const;
    // Throws TsException when the file cannot be opened or its size is no longer expectedSize.
    Plinth::Ref<Plinth::System::File> OpenDatastoreFile(const DsRequest& request,
                                                        const std::string& path,
                                                        int64_t expectedSize) const;

  private:
    ~DsDownloader() override = default;
    void Serve(DsRequest& request);

    Plinth::Ref<Plinth::Service::Logger> logger;
};

}  // namespace Tessary
