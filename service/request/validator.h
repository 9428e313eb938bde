// Decides, on the request's loop and without touching storage, whether a parsed request may be
// served and which resource it names.
#pragma once

#include <string>
#include <string_view>

#include "platform/plinth/log.h"
#include "platform/plinth/sync.h"
#include "service/request/dsDownloader.h"
#include "service/request/request.h"

namespace Tessary {

// The directory part of a request path; a single top-level component is its own resource.
// Empty when the path is empty, "/" or relative.
std::string GetResourceName(std::string_view path);

// The repository root (which ends with '/') joined with a resource name (which begins with '/').
std::string GetResourceDirectory(const std::string& root, const std::string& resourceName);

// Threads: any; it keeps no state of its own between calls.
class DsValidatorImpl : public Plinth::System::LockableObjectImpl {
  public:
    DsValidatorImpl();

    // Throws TsException (refused by the rules) or TsClientException (the path names no
    // resource); on success the request holds its resource name and is validated. Only the
    // request's loop calls it.
    void Validate(DsRequest& request);
    const Plinth::Ref<DsDownloader>& GetDownloader() const { return downloader; }

  protected:
    ~DsValidatorImpl() override = default;

  private:
    Plinth::Ref<Plinth::Service::Logger> logger;
    Plinth::Ref<DsDownloader> downloader;
};

template <typename RequestT, typename Impl>
class Validator final : public Impl {
  public:
    using Impl::Impl;

  private:
    ~Validator() override = default;
};

using DsValidator = Validator<DsRequest, DsValidatorImpl>;

}  // namespace Tessary
