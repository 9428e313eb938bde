#include "service/request/validator.h"

#include "service/repository/repositoryPath.h"
#include "service/request/datamapUtil.h"
#include "service/request/tsException.h"
#include "service/tsContext.h"

namespace Tessary {
namespace {

using Plinth::Service::kLogError;
using Plinth::Service::kLogVerbose;
using Plinth::Service::kLogWarning;
using Plinth::Service::LogInternal;

RepositoryDirectory FindDirectory(const RepositoryRoot& root, std::string_view resourceName) {
    return root.IsOpen() ? RepositoryDirectory(root, resourceName) : RepositoryDirectory();
}

}  // namespace

std::string GetResourceName(std::string_view path) {
    if (path.empty() || path == "/" || path.front() != '/')
        return "";
    if (path.back() == '/')
        return std::string(path.substr(0, path.size() - 1));
    size_t lastSlash = path.rfind('/');
    return std::string(lastSlash == 0 ? path : path.substr(0, lastSlash));
}

std::string GetResourceDirectory(const std::string& root, const std::string& resourceName) {
    std::string_view base = root;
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
    // The root of the configuration this request started with, for the whole request: a reload
    // cannot split it.
    RepositoryRoot root = TsContext::GetInstance()->GetRepositoryRoot();
    RepositoryDirectory directory = FindDirectory(root, resourceName);
    if (directory.GetOutcome() != RepositoryEntry::Outcome::kFound && !root.IsStillLinked()) {
        // Deleted since the configuration was loaded: the answer is what a root opened now
        // gives, which is usually none.
        root = RepositoryRoot(root.GetPath());
        directory = FindDirectory(root, resourceName);
    }
    if (!root.IsOpen()) {
        LogInternal(*logger, kLogError, "Repository root %1 is non-accessible directory: %2",
                    root.GetPath(), Plinth::ErrnoFormatter(root.GetError()));
        throw TsException(kErrorServiceSide, "Inaccessible repository root " + root.GetPath());
    }
    // Descriptors or memory short, an I/O error: the directory may well be there, and a "not
    // found" would be a lie the client acts on. The connection is closed unanswered instead.
    if (directory.GetOutcome() == RepositoryEntry::Outcome::kFailed) {
        LogInternal(*logger, kLogError, "Cannot look up resource directory %1 for %2: %3",
                    GetResourceDirectory(root.GetPath(), resourceName), path,
                    Plinth::ErrnoFormatter(directory.GetError()));
        throw TsException(kErrorServiceSide, "Resource directory lookup failed for " + path);
    }
    if (directory.GetOutcome() != RepositoryEntry::Outcome::kFound) {
        std::string resourceDirectory = GetResourceDirectory(root.GetPath(), resourceName);
        // A directory reached only by leaving the repository is answered as a missing one, so a
        // client learns nothing about what lies outside.
        if (directory.GetOutcome() == RepositoryEntry::Outcome::kOutside) {
            LogInternal(*logger, kLogWarning,
                        "Resource directory %1 for %2 leads out of the repository",
                        resourceDirectory, path);
        } else {
            LogInternal(*logger, kLogVerbose,
                        "Parent resource %1 not found for %2, taking slow path", resourceDirectory,
                        path);
        }
        throw TsClientException(kErrorNotFound, "Parent resource not found");
    }
    request.SetResourceName(resourceName);
    request.SetRepositoryView(std::move(root), std::move(directory));
    request.SetState(kStateValidated);
}

}  // namespace Tessary
