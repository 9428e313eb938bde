// The service context: owns start-up and shut-down, the settings record and the components,
// and gives every other part of the service its view of the shared settings.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/plinth/log.h"
#include "platform/plinth/object.h"
#include "platform/util/uniqueDescriptor.h"
#include "service/cache/contentCache.h"
#include "service/listener.h"
#include "service/request/slowman.h"
#include "service/request/validator.h"
#include "service/status/server.h"
#include "service/tsConfig.h"

namespace Tessary {

// Fixed run-time paths (prefixed with $TESSAD_ROOT when that is set).
constexpr const char* kDefaultConfigFile = "/etc/corvane/tessad/config.xml";
constexpr const char* kPidFile = "/var/run/corvane/tessad.PID";
// Held locked by the running instance (instanceLock.h).
constexpr const char* kLockFile = "/var/run/corvane/tessad.lock";
constexpr const char* kEarlyLogFile = "/var/log/tessad.log";
// The status socket's place unless the configuration's statusPath moves it.
constexpr const char* kStatusFile = "/var/run/corvane/tessad.status";
// The access log unless the configuration's accessLog moves it or turns it off.
constexpr const char* kAccessLogFile = "/var/log/tessad-access.log";

class TsContext : public Plinth::ObjectImpl {
  public:
    static TsContext* GetInstance();

    bool Init(const char* configPath);
    // `exitStatus` is 0 except for a start that failed.
    [[noreturn]] void Terminate(bool notifyGuests, int exitStatus = 0);
    bool LoadConfig();
    void EjectCaches();
    // Tells every running VM whether the repository is accessible (vm/notification.cpp).
    void NotifyAccessState(bool enabled);
    // Creates the status socket, or after a reload moves it to where the configuration now
    // says. It is the operator's, not the clients': without it the service serves on.
    void RefreshStatusServer();

    // Copies taken under the settings lock: a reload may replace the originals at any time.
    Repository GetRepository();
    // Throws while no repository can serve: a failed reload is ending the service.
    void CheckRepositoryUsable();
    // The root of that repository, opened when the configuration was loaded, and whether its
    // file system is a local one (its operations cannot hang).
    struct ServingRoot {
        RepositoryRoot root;
        bool local = false;
    };
    // What a request is served with, taken at one moment: a reload cannot split it.
    struct RequestSettings {
        ServingRoot serving;
        std::string metadataFile;  // the file that a directory's path stands for
    };
    RequestSettings GetRequestSettings();
    int64_t GetCacheSize();
    int64_t GetStopGraceSeconds();
    std::string GetUdsPath();
    int GetPendingPerProcess();
    // Writes the PID file anew: at start-up, and when a reload has finished.
    bool WritePidFile();
    // One line for the service manager: the repository served and how full the cache is.
    std::string DescribeServing();
    std::string GetStatusPath();
    // Empty when the configuration turns the access log off.
    std::string GetAccessLogPath();

    Plinth::Ref<Listener> GetListener() const { return listener; }
    // Made once at start-up and kept to the end: a request needs no reference of its own.
    const Plinth::Ref<Slowman>& GetSlowman() const { return slowman; }
    const Plinth::Ref<DsValidator>& GetValidator() const { return validator; }
    const Plinth::Ref<ContentCache>& GetCache() const { return cache; }

    // Time-stamped line to standard error and the early log file; never fails.
    static void EarlyLog(const std::string& message);

  private:
    TsContext();
    ~TsContext() override;

    // The components after the PID file (the listener precedes it). Throws when one cannot start.
    void CreateComponents();
    // Throws when another instance holds the lock or it cannot be had.
    void LockInstance();
    // Whether this process holds the lock, taking it if it is free: only the holder may remove
    // the PID file.
    bool HoldsInstanceLock();
    void RemovePidFile();
    bool SetOpenFilesLimit();
    void StopStatusServer();
    // Caller holds the settings lock; throws while a failed reload is ending the service.
    const Repository& UsableRepository();
    // Opens the configured root on an I/O thread, waiting for it at most the storage bound; the
    // settings lock is not held meanwhile, and a root that answers later is still installed.
    void OpenRoot(const std::string& path, uint64_t generation);
    // Caller holds the settings lock.
    void InstallRoot(ServingRoot opened, uint64_t generation);

    Plinth::Ref<Plinth::Service::Logger> logger;
    Plinth::Ref<DsValidator> validator;
    TsConfig config;
    // Guarded by the settings lock, like config.
    ServingRoot servingRoot;
    uint64_t rootGeneration = 0;  // one per load, so a late root never replaces a newer one
    Plinth::Ref<ContentCache> cache;
    Plinth::Ref<Listener> listener;
    Plinth::Ref<Slowman> slowman;
    std::mutex statusServerLock;
    Plinth::Ref<StatusServer> statusServer;
    // Held for the life of the process; empty until start-up has taken it.
    UniqueDescriptor instanceLock;
    std::string configFile;
    std::string startupError;
    // Set once start-up has completed: from then on a failed reload ends the service, and
    // requests that arrive meanwhile are refused instead of stopping the process.
    std::atomic<bool> initialized{false};
};

}  // namespace Tessary
