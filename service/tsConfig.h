// The service's settings record and the code that fills it from the XML configuration file and
// the host configuration store.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/configstore/configStore.h"
#include "platform/plinth/log.h"
#include "platform/plinth/sync.h"
#include "platform/plinth/xmlConfig.h"
#include "service/ioPool.h"

namespace Tessary {

enum class RepositoryType : uint32_t {
    kNone = 0,
    kContentLibraryPublished = 1,
    kSharedDatastore = 2,
};

enum class BackoffDelayType : uint32_t {
    kRandom = 0,
    kFixed = 1,
};

struct Repository {
    RepositoryType type = RepositoryType::kNone;
    std::string url;   // as configured
    std::string root;  // local directory, always ending with "/"
};

const char* RepositoryTypeName(RepositoryType type);

// Fields are read and written only with the record's lock held (TsContext's accessors, Load).
class TsConfig : public Plinth::System::LockableObjectImpl {
  public:
    static constexpr int64_t kDefaultCacheSize = 536870912;
    // Within the unit's TimeoutStopSec, with room left for telling the VMs.
    static constexpr int64_t kDefaultStopGraceSeconds = 10;
    static constexpr int64_t kMaxStopGraceSeconds = 3600;

    TsConfig();
    ~TsConfig() override = default;

    // Prepares both sources: the XML file (must exist) and the current store object (may
    // stay empty). Throws Plinth::Exception when the file cannot be parsed.
    bool Init(Plinth::Service::Logger& parentLogger, const std::string& path,
              Plinth::Ref<Plinth::Service::Config>& xmlConfig,
              std::shared_ptr<VarnConfigStore::ConfigStoreObject>& storeObject);
    // Caller holds the lock. True when exactly one usable repository remains.
    bool Load(const Plinth::Ref<Plinth::Service::Config>& xmlConfig,
              const std::shared_ptr<VarnConfigStore::ConfigStoreObject>& storeObject);
    void LoadFromFile(const Plinth::Ref<Plinth::Service::Config>& xmlConfig);
    void LoadFromConfigStore(
        const std::shared_ptr<VarnConfigStore::ConfigStoreObject>& storeObject);
    bool ParseRepository(const std::string& typeText, const std::string& url,
                         Repository& repository);
    RepositoryType ParseRepositoryType(const std::string& text);
    BackoffDelayType ParseDelayType(const std::string& text);

    int32_t requestCount = 5;
    int32_t queueSize = 1024;
    BackoffDelayType delayType = BackoffDelayType::kRandom;
    int32_t retryMaxDelaySeconds = 300;
    int32_t retryMaxCount = 3;
    std::string CAFile = "/etc/corvane/ssl/castore.pem";
    std::string udsPath = "/var/run/tessad.sock";
    // Empty: the status socket lies beside the PID file.
    std::string statusPath;
    // None: the access log goes to its default file; empty: there is no access log.
    std::optional<std::string> accessLog;
    std::string metadataFile = "metadata.json";
    int64_t cacheSize = kDefaultCacheSize;
    int32_t mdCacheTTLSeconds = 900;
    // How long a stop lets the responses being sent run before it cuts them.
    int64_t stopGraceSeconds = kDefaultStopGraceSeconds;
    // Connections one client process may hold without having sent a whole request.
    static constexpr int32_t kDefaultPendingPerProcess = 128;
    int32_t pendingPerProcess = kDefaultPendingPerProcess;
    std::vector<Repository> repositories;
    // The I/O threads that wait on storage for the event loops, and how long a request waits.
    IoPool::Settings storage;

  private:
    // Throws Plinth::Exception for values outside their range.
    void LoadStorageKeys(const Plinth::Service::ConfigNode& root);
    void LoadScalarKeys(const Plinth::Service::ConfigNode& root);
    void LoadFileRepositories(const Plinth::Service::ConfigNode& root);
    void LoadStoreCacheSize(const VarnConfigStore::StoreObject& storeObject);
    void LoadStoreRepositories(const VarnConfigStore::StoreObject& storeObject);

    Plinth::Ref<Plinth::Service::Logger> logger;
};

}  // namespace Tessary
