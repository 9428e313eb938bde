/*
 * Fills the TsConfig record from two sources in a fixed order. Init checks that the XML file
 * exists, loads it and fetches the configuration store's current object. Load then reads the
 * file's scalar, storage and repository settings, checks the stop grace, and lets the store
 * replace the repository list and, in some cases, the cache size. Every repository goes through
 * ParseRepository, which checks its type, turns its URL into a root ending in '/', and requires
 * that root to be a directory on this host. Only the first repository that survives is kept.
 */
#include "service/tsConfig.h"

#include <sys/stat.h>

#include <cerrno>

#include "platform/plinth/stringUtil.h"
#include "platform/plinth/systemFactory.h"

namespace Tessary {
namespace {

using Plinth::Service::kLogError;
using Plinth::Service::kLogInfo;
using Plinth::Service::kLogVerbose;
using Plinth::Service::kLogWarning;
using Plinth::Service::LogInternal;

constexpr const char* kSharedDatastoreText = "SHARED_DATASTORE";
constexpr const char* kContentLibraryText = "CONTENT_LIBRARY_PUBLISHED";
constexpr std::string_view kDatastoreScheme = "ds://";
constexpr int64_t kBytesPerMiB = 1048576;

// Where a URL names its root. "ds://" + a path without its leading '/' (as older tooling
// stored it) names the same directory as the canonical "ds:///" + path for a service that runs
// from '/', so it is taken relative to '/' whatever directory the service runs in, and the
// caller warns. A plain path must be absolute: it would depend on the working directory.
enum class UrlForm { kCanonical, kRelativeToRoot, kBad };

UrlForm RootFromUrl(const std::string& url, std::string& root) {
    if (!Plinth::StringUtil::StartsWith(url, kDatastoreScheme)) {
        root = url;
        return !root.empty() && root.front() == '/' ? UrlForm::kCanonical : UrlForm::kBad;
    }
    root = url.substr(kDatastoreScheme.size());
    if (root.empty() || root.front() == '/')
        return UrlForm::kCanonical;
    root = url.substr(kDatastoreScheme.size() - 1);  // from the scheme's last '/'
    return UrlForm::kRelativeToRoot;
}

}  // namespace

// kNone, and any value outside the enum, falls through to "NONE".
const char* RepositoryTypeName(RepositoryType type) {
    switch (type) {
        case RepositoryType::kSharedDatastore:
            return kSharedDatastoreText;
        case RepositoryType::kContentLibraryPublished:
            return kContentLibraryText;
        case RepositoryType::kNone:
            break;
    }
    return "NONE";
}

TsConfig::TsConfig() : logger(Plinth::Service::Logger::Root().CreateLogger("TsConfig")) {}

bool TsConfig::Init(Plinth::Service::Logger& parentLogger, const std::string& path,
                    Plinth::Ref<Plinth::Service::Config>& xmlConfig,
                    std::shared_ptr<VarnConfigStore::ConfigStoreObject>& storeObject) {
    // Replaces the root-based logger from the constructor with a child of the caller's logger, so
    // later messages carry the application's log level.
    logger = parentLogger.CreateLogger("TsConfig");
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        // Only a missing file is "does not exist": a loop, a full descriptor table or a
        // forbidden directory must name its own cause.
        if (errno == ENOENT) {
            LogInternal(*logger, kLogError, "Config file %1 does not exist", path);
        } else {
            LogInternal(*logger, kLogError, "Cannot access config file %1: %2", path,
                        Plinth::ErrnoFormatter(errno));
        }
        return false;
    }
    // Load parses the file; the header says a parse failure throws, and nothing here catches it.
    Plinth::Service::CreateXmlFileConfig(path, -1, 0, xmlConfig);
    xmlConfig->Load();
    std::string storeError;
    auto store =
        VarnConfigStore::ConfigStore::GetStore(VarnConfigStore::sGlobalNamespace, storeError);
    if (!store) {
        LogInternal(*logger, kLogError, "Cannot open the configuration store: %1", storeError);
        LogInternal(*logger, kLogError, "Failed to connect to ConfigStore");
        return false;
    }
    // LoadFromConfigStore accepts a null object, so a store with no current object is not an error
    // at this point.
    storeObject =
        store->GetCurrentObject(VarnConfigStore::ConfigStoreObjectId("tessary", "system", "varn"));
    return true;
}

bool TsConfig::Load(const Plinth::Ref<Plinth::Service::Config>& xmlConfig,
                    const std::shared_ptr<VarnConfigStore::ConfigStoreObject>& storeObject) {
    // The file is read first so that the store, read second, can override its cache size and
    // repository list.
    LoadFromFile(xmlConfig);
    // readInt accepts any value, so the range is enforced here, before anything from the store is
    // applied.
    if (stopGraceSeconds < 0 || stopGraceSeconds > kMaxStopGraceSeconds) {
        LogInternal(*logger, kLogError, "stopGraceSeconds %1 is outside 0..%2", stopGraceSeconds,
                    kMaxStopGraceSeconds);
        return false;
    }
    // This discards every repository read from the file; only the store's repositories are left.
    LoadFromConfigStore(storeObject);
    if (repositories.empty()) {
        LogInternal(*logger, kLogError, "No Tessary repository configured");
        return false;
    }
    // Start-up still succeeds: the extra repositories are logged and dropped, and the first one is
    // served.
    if (repositories.size() > 1) {
        LogInternal(*logger, kLogError,
                    "Configuration contains more than one repositories, keeping only first one");
        repositories.resize(1);
    }
    return true;
}

void TsConfig::LoadFromFile(const Plinth::Ref<Plinth::Service::Config>& xmlConfig) {
    Plinth::Service::ConfigNode root = xmlConfig->GetRoot();
    LoadScalarKeys(root);
    LoadFileRepositories(root);
}

void TsConfig::LoadScalarKeys(const Plinth::Service::ConfigNode& root) {
    // An absent key leaves the member's default untouched; a present value is cast to the member's
    // own type without a range check.
    auto readInt = [&](const char* key, auto& member) {
        int64_t value = 0;
        if (!root.GetInt(key, value))
            return;
        member = static_cast<std::remove_reference_t<decltype(member)>>(value);
        LogInternal(*logger, kLogInfo, std::string("Found config ") + key + "=%1", member);
    };
    auto readString = [&](const char* key, std::string& member) {
        if (!root.GetString(key, member))
            return;
        LogInternal(*logger, kLogInfo, std::string("Found config ") + key + "=%1", member);
    };

    readInt("requestCount", requestCount);
    readInt("queueSize", queueSize);
    std::string delayText;
    // Unknown text falls back to random in ParseDelayType, so a bad value never fails the load.
    if (root.GetString("backoff/delayType", delayText)) {
        LogInternal(*logger, kLogInfo, "Found config backoff/delayType=%1", delayText);
        delayType = ParseDelayType(delayText);
    }
    readInt("backoff/retryMaxDelaySeconds", retryMaxDelaySeconds);
    readInt("backoff/retryMaxCount", retryMaxCount);
    readString("udsPath", udsPath);
    readString("statusPath", statusPath);
    // A present but empty value means no access log at all; an absent key leaves it unset, which
    // means the default file.
    if (std::string file; root.GetString("accessLog", file)) {
        LogInternal(*logger, kLogInfo, "Found config accessLog=%1", file);
        accessLog = file;
    }
    readString("CAFile", CAFile);
    readString("metadataFile", metadataFile);
    int64_t cacheSizeMB = 0;
    if (root.GetInt("cacheSizeMB", cacheSizeMB)) {
        // Taken as unsigned 32-bit and scaled in 64 bits, as the setting has always been read.
        uint32_t mebibytes = static_cast<uint32_t>(cacheSizeMB);
        // For example, 512 becomes 536870912 bytes, while -1 wraps to 4294967295 MiB.
        cacheSize = static_cast<int64_t>(mebibytes) * kBytesPerMiB;
        LogInternal(*logger, kLogInfo, "Found config cacheSizeMB=%1", mebibytes);
    }
    readInt("mdCacheTTLSeconds", mdCacheTTLSeconds);
    readInt("stopGraceSeconds", stopGraceSeconds);
    readInt("connections/pendingPerProcess", pendingPerProcess);
    // Zero and negative values, whether from the file or from a bad default, are replaced rather
    // than rejected.
    if (pendingPerProcess < 1) {
        LogInternal(*logger, kLogWarning,
                    "connections/pendingPerProcess must be at least 1; using the default %1",
                    kDefaultPendingPerProcess);
        pendingPerProcess = kDefaultPendingPerProcess;
    }
    // Runs last because it may throw, and Load does not catch that, so the exception leaves Load.
    LoadStorageKeys(root);
}

void TsConfig::LoadStorageKeys(const Plinth::Service::ConfigNode& root) {
    auto readBounded = [&](const char* key, int64_t low, int64_t high, auto& member) {
        int64_t value = 0;
        if (!root.GetInt(key, value))
            return;
        // Unlike readInt, an out-of-range value ends the load instead of being kept.
        if (value < low || value > high) {
            throw Plinth::Exception(std::string("Setting ") + key + " " + std::to_string(value) +
                                    " is outside " + std::to_string(low) + ".." +
                                    std::to_string(high));
        }
        member = static_cast<std::remove_reference_t<decltype(member)>>(value);
        LogInternal(*logger, kLogInfo, std::string("Found config ") + key + "=%1", value);
    };
    readBounded("storage/threads", 1, 256, storage.threads);
    readBounded("storage/queueLimit", 1, 1'000'000, storage.queueLimit);
    // Below the 300 s a whole response may take, so that a stalled request ends well before.
    int64_t waitSeconds = storage.boundUs / 1'000'000;
    readBounded("storage/waitSeconds", 1, 240, waitSeconds);
    storage.boundUs = waitSeconds * 1'000'000;
}

void TsConfig::LoadFileRepositories(const Plinth::Service::ConfigNode& root) {
    // Cleared first so that a reload does not add to the previous list.
    repositories.clear();
    Plinth::Service::ConfigNode element = root.GetChild("repositories");
    if (!element.IsValid())
        return;
    for (const std::string& childName : element.ListChildren()) {
        Plinth::Service::ConfigNode child = element.GetChild(childName);
        std::string typeText;
        std::string url;
        if (!child.GetString("type", typeText)) {
            LogInternal(*logger, kLogVerbose,
                        "Found a repository without type, will default to \"%1\"",
                        kSharedDatastoreText);
        }
        // A child without a type is still kept: its empty type text parses as the shared
        // datastore.
        if (!child.GetString("url", url) || url.empty()) {
            LogInternal(*logger, kLogError, "Missing URL, ignoring bad repository, childId=%1",
                        childName);
            continue;
        }
        Repository repository;
        if (ParseRepository(typeText, url, repository))
            repositories.push_back(repository);
    }
}

void TsConfig::LoadFromConfigStore(
    const std::shared_ptr<VarnConfigStore::ConfigStoreObject>& storeObject) {
    if (!repositories.empty()) {
        LogInternal(*logger, kLogInfo, "Clearing existing configured Tessary repositories");
        repositories.clear();
    }
    // With no object the list stays empty, so Load fails with "No Tessary repository configured".
    if (!storeObject) {
        LogInternal(*logger, kLogInfo, "No current config in ConfigStore");
        return;
    }
    LoadStoreCacheSize(*storeObject);
    LoadStoreRepositories(*storeObject);
}

void TsConfig::LoadStoreCacheSize(const VarnConfigStore::StoreObject& storeObject) {
    // A missing "service" object resets the size to the default, overriding any cacheSizeMB from
    // the file.
    auto service = storeObject.GetSubObject(VarnConfigStore::SubObjectId("service", ""));
    if (!service) {
        LogInternal(*logger, kLogVerbose, "No service config in ConfigStore, using default");
        cacheSize = kDefaultCacheSize;
        return;
    }
    int64_t value = 0;
    if (!service->GetValue("cache_size", value)) {
        // A "service" object without a size leaves the size that the file gave (or the default).
        LogInternal(*logger, kLogVerbose, "No cache_size in ConfigStore service config, keeping %1",
                    cacheSize);
        return;
    }
    LogInternal(*logger, kLogVerbose, "From ConfigStore cacheSize=%1", value);
    // The store's value is taken as bytes, with no scaling and no range check.
    cacheSize = value;
}

void TsConfig::LoadStoreRepositories(const VarnConfigStore::StoreObject& storeObject) {
    auto filter =
        std::make_shared<VarnConfigStore::FilterSpecObject>(VarnConfigStore::ConfigStoreObjectId(
            "repositories", VarnConfigStore::kEmptyString, VarnConfigStore::kEmptyString, ""));
    auto instances = storeObject.GetSubObjectInstances(filter);
    if (instances.empty()) {
        LogInternal(*logger, kLogInfo, "No repositories configured in ConfigStore");
        return;
    }
    for (const auto& instance : instances) {
        std::string url;
        std::string typeText;
        // The results are ignored: a missing url stays empty, which RootFromUrl rejects as bad,
        // and a missing type means the shared datastore.
        instance->GetValue("url", url);
        instance->GetValue("type", typeText);
        Repository repository;
        if (ParseRepository(typeText, url, repository))
            repositories.push_back(repository);
    }
}

RepositoryType TsConfig::ParseRepositoryType(const std::string& text) {
    // Empty text means the shared datastore, the default for a repository with no type.
    if (text.empty() || text == kSharedDatastoreText)
        return RepositoryType::kSharedDatastore;
    if (text == kContentLibraryText)
        return RepositoryType::kContentLibraryPublished;
    LogInternal(*logger, kLogError, "Repository type \"%1\" not supported", text);
    return RepositoryType::kNone;
}

BackoffDelayType TsConfig::ParseDelayType(const std::string& text) {
    if (text.empty() || text == "random")
        return BackoffDelayType::kRandom;
    if (text == "fixed")
        return BackoffDelayType::kFixed;
    LogInternal(*logger, kLogError, "Backoff delay \"%1\" not supported", text);
    return BackoffDelayType::kRandom;
}

bool TsConfig::ParseRepository(const std::string& typeText, const std::string& url,
                               Repository& repository) {
    // An unsupported type is logged twice: once by ParseRepositoryType, then once here as ignored.
    RepositoryType type = ParseRepositoryType(typeText);
    if (type == RepositoryType::kNone) {
        LogInternal(*logger, kLogError, "Ignoring bad repository type \"%1\"", typeText);
        return false;
    }
    repository.type = type;
    // This type parses, but it is rejected after its type has already been written into the
    // output.
    if (type == RepositoryType::kContentLibraryPublished) {
        LogInternal(*logger, kLogError,
                    "Ignoring repository \"%1\": type CONTENT_LIBRARY_PUBLISHED is not served",
                    url);
        return false;
    }
    repository.url = url;
    // repository.root is filled even when the form turns out to be bad; the caller drops the
    // repository in that case.
    UrlForm form = RootFromUrl(url, repository.root);
    if (form == UrlForm::kBad) {
        LogInternal(*logger, kLogError, "Ignoring bad repository url \"%1\"", url);
        return false;
    }
    if (form == UrlForm::kRelativeToRoot) {
        std::string canonical(kDatastoreScheme);
        canonical.append(repository.root);
        LogInternal(*logger, kLogWarning,
                    "Repository url \"%1\" has no '/' after \"ds://\"; taking it relative to "
                    "'/', as \"%2\" (store it in that form)",
                    url, canonical);
    }
    // Keeps the rule stated on Repository::root that a root always ends with "/".
    if (!Plinth::StringUtil::EndsWith(repository.root, "/"))
        repository.root += "/";
    // The check runs on this host at parse time, so a root that is missing right now drops the
    // repository, and Load may then find none.
    if (!Plinth::System::GetSystemFactory().CreateFile(repository.root)->IsDirectory()) {
        LogInternal(*logger, kLogError, "Repository root %1 is non-accessible directory",
                    repository.root);
        // The line above is the one operators and scripts know; this one says why.
        struct stat status {};
        // A root that exists but is not a directory gets ENOTDIR; otherwise the error comes from
        // the failed stat.
        int error = ::stat(repository.root.c_str(), &status) == 0 ? ENOTDIR : errno;
        LogInternal(*logger, kLogError, "Repository root %1: %2", repository.root,
                    Plinth::ErrnoFormatter(error));
        return false;
    }
    return true;
}

}  // namespace Tessary
