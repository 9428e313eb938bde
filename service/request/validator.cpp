/*
 * Maps a request path to the resource it names and the directory that holds it, and validates a
 * request: the access rules are checked first, then the resource name is derived, stored on the
 * request, and only then is the request marked validated.
 */
#include "service/request/validator.h"

#include "service/request/datamapUtil.h"
#include "service/request/tsException.h"
#include "service/tsContext.h"

namespace Tessary {
namespace {

using Plinth::Service::kLogVerbose;
using Plinth::Service::LogInternal;

}  // namespace

std::string GetResourceName(std::string_view path) {
    if (path.empty() || path == "/" || path.front() != '/')
        return "";
    // A trailing '/' names the directory itself, so "/a/b/" gives "/a/b".
    if (path.back() == '/')
        return std::string(path.substr(0, path.size() - 1));
    size_t lastSlash = path.rfind('/');
    // The last component is dropped, so "/a/b/f" gives "/a/b"; a lone top-level "/f" has its last
    // slash at 0 and stays "/f".
    return std::string(lastSlash == 0 ? path : path.substr(0, lastSlash));
}

std::string GetResourceDirectory(const std::string& root, const std::string& resourceName) {
    std::string_view base = root;
    // One '/' is removed so that the join has a single slash: root "/r/" and name "/a" give
    // "/r/a".
    if (base.ends_with('/'))
        base.remove_suffix(1);
    // Built in place: this runs for every request served.
    std::string directory;
    directory.reserve(base.size() + resourceName.size());
    directory.append(base).append(resourceName);
    return directory;
}

DsValidatorImpl::DsValidatorImpl()
    : logger(Plinth::Service::Logger::Root().CreateLogger("DsValidator")),
      downloader(Plinth::MakeRef<DsDownloader>()) {}

void DsValidatorImpl::Validate(DsRequest& request) {
    const std::string& path = request.GetResource();
    if (!request.IsAccessAllowed()) {
        LogInternal(*logger, kLogVerbose, "Access denied for %1", path);
        throw TsException(kErrorAccessDenied, "Access check failed");
    }
    std::string resourceName = GetResourceName(path);
    if (resourceName.empty()) {
        LogInternal(*logger, kLogVerbose, "Empty resourceName for URL=%1, taking slow path", path);
        throw TsClientException(kErrorNotFound, "Parent resource missing");
    }
    request.SetResourceName(resourceName);
    request.SetState(kStateValidated);
}

}  // namespace Tessary
