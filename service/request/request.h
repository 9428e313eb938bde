// One client request: its inputs, the state and error that validation and download record on
// it, and its response: the answer, then the content through a ContentTransfer. Releasing the
// last reference closes the connection and commits or drops the copy written to the cache.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <string>

#include "platform/plinth/file.h"
#include "platform/plinth/log.h"
#include "platform/plinth/object.h"
#include "platform/plinth/stream.h"
#include "service/repository/repositoryPath.h"
#include "service/request/contentTransfer.h"
#include "service/status/requestRecord.h"

namespace Tessary {

enum RequestState : uint32_t {
    kStateCreated = 0,
    kStateValidated = 1,
    kStateDownloading = 2,
    kStateDelayed = 3,
    kStateResponding = 4,
};

class Request : public Plinth::Shared<Request> {
  public:
    virtual const std::string& GetResource() const = 0;
    virtual uint32_t GetState() const = 0;
    virtual void SetState(uint32_t state) = 0;
    virtual uint32_t GetError() const = 0;
    virtual uint32_t GetErrorMessage(std::string& message) const = 0;
    virtual void SetError(uint32_t code) = 0;
    virtual void SetError(uint32_t code, const std::string& message) = 0;
    virtual bool IsAccessAllowed() = 0;
    virtual void Respond() = 0;
    // Records the error and answers after the delay scheduler's delay.
    virtual void FailDelayed(uint32_t code, const std::string& message) = 0;
    // Records the error and answers at once (or drops the answer for errors above 2).
    virtual void FailNow(uint32_t code, const std::string& message) = 0;
    // The client's connection, for watching it while the answer waits.
    virtual Plinth::System::Stream& GetStream() = 0;

  protected:
    ~Request() override = default;
};

// Threads: the connection's loop only (its storage work goes to the I/O threads through the
// downloader and the transfer, which hand their results back to that loop).
class RequestImpl : public Request {
  public:
    RequestImpl(std::string resource, std::string grantRules, std::string denyRules,
                Plinth::System::Stream* stream);

    const std::string& GetResource() const override { return resource; }
    uint32_t GetState() const override { return state; }
    void SetState(uint32_t newState) override;
    uint32_t GetError() const override { return error; }
    uint32_t GetErrorMessage(std::string& message) const override;
    void SetError(uint32_t code) override { SetError(code, std::string()); }
    void SetError(uint32_t code, const std::string& message) override;
    bool IsAccessAllowed() override;
    void Respond() override;
    void FailDelayed(uint32_t code, const std::string& message) override;
    void FailNow(uint32_t code, const std::string& message) override;
    Plinth::System::Stream& GetStream() override { return *stream; }

    const std::string& GetGrantRules() const { return grantRules; }
    const std::string& GetDenyRules() const { return denyRules; }
    const std::string& GetResourceName() const { return resourceName; }
    void SetResourceName(const std::string& name) { resourceName = name; }
    // The file name inside the resource directory that the request path maps to: a directory's
    // path maps to its metadata file.
    std::string GetContentFileName(const std::string& metadataFile) const;

    // The account begun when the connection was accepted.
    void SetRecord(const RequestRecord& accepted) { record = accepted; }
    void SetContentSize(int64_t size);
    void SetContentSource(std::string path, const timespec& modificationTime);
    // `verified` is the copy's status as the cache verified it.
    void SetCacheFile(Plinth::Ref<Plinth::System::File> file, const struct stat& verified);
    // `opened` is the file's status from before any of it was read; `claim` counts the
    // descriptors that sending it holds, for as long as the request holds the file; `local`: its
    // file system cannot hang, so it may be read on the loop.
    void SetContentFile(Plinth::Ref<Plinth::System::File> file, const struct stat& opened,
                        DescriptorClaim claim, bool local);

  protected:
    ~RequestImpl() override;

  private:
    void SendDatamap();
    void SendDatamapCb(Plinth::System::Stream* stream, const Plinth::Exception* failure);
    void SendContent();
    void OpenCacheCopy();
    void StartTransfer(Plinth::Ref<Plinth::System::File> source, const SourceTexts& texts);
    void TransferFinished(ContentTransfer::Outcome outcome, uint64_t sent);
    void DropCache();
    // What becomes of the written-through copy: committed when whole, dropped otherwise. The
    // copy and its source stay counted as held until it is settled, which may be after the
    // request ended.
    WriteThrough::Settle SettleCacheCopy();
    void ReleaseCacheFile();

    Plinth::Service::Logger* logger;  // shared by all requests, for the whole run
    std::string resource;
    std::string grantRules;
    std::string denyRules;
    Plinth::Ref<Plinth::System::Stream> stream;
    uint32_t state = kStateCreated;
    uint32_t error = 0;
    std::string errorMessage;
    int64_t contentSize = -1;
    uint64_t bytesSent = 0;
    bool complete = false;
    char* datamapBuffer = nullptr;
    std::string contentPath;
    std::string resourceName;
    timespec mtime{};
    WriteBudget budget;
    bool fromCache = false;
    Plinth::Ref<Plinth::System::File> contentFile;
    struct stat contentStatus {};  // of the file sent: the datastore's file or the cache copy
    DescriptorClaim contentClaim;
    bool contentLocal = true;
    Plinth::Ref<Plinth::System::File> cacheFile;
    DescriptorClaim copyClaim;  // a write-through's copy
    RequestRecord record;
};

// A request served from a shared-datastore repository.
class DsRequest final : public RequestImpl {
  public:
    using RequestImpl::RequestImpl;

  private:
    ~DsRequest() override = default;
};

}  // namespace Tessary
