/*
 * Runs "tessad -t": it loads the configuration file and then the configuration store, and starts
 * nothing. Load logs every reason for a refusal and returns false. CheckConfiguration flushes
 * those log lines first, then prints either a summary of the first repository and the paths or a
 * one-line refusal. Its result becomes the exit status.
 */
#include "service/configCheck.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>

#include "platform/configstore/configStore.h"
#include "platform/plinth/app.h"
#include "platform/plinth/log.h"
#include "platform/util/util.h"
#include "service/tsConfig.h"
#include "service/tsContext.h"

namespace Tessary {
namespace {

using Plinth::Service::kLogError;
using Plinth::Service::LogInternal;

// Loads what a start loads, in the same order; the reasons for a refusal are logged.
bool Load(const std::string& configFile, TsConfig& config) {
    Plinth::Service::Logger& logger = Plinth::Service::Logger::Root();
    try {
        Plinth::Service::CheckAppConfig(configFile);
    } catch (const std::exception& error) {
        LogInternal(logger, kLogError, "Failed to initialize with config file %1: %2", configFile,
                    error);
        return false;
    }
    // A start would create an empty store, and then find no repository in it.
    std::string storePath = VarnConfigStore::DefaultDatabasePath();
    // Stopping here with both messages keeps the check from creating a store file. An existing
    // store is opened only to be read.
    if (!std::filesystem::exists(storePath)) {
        LogInternal(logger, kLogError, "No configuration store at %1", storePath);
        LogInternal(logger, kLogError, "No Tessary repository configured");
        return false;
    }
    try {
        Plinth::Ref<Plinth::Service::Config> xmlConfig;
        std::shared_ptr<VarnConfigStore::ConfigStoreObject> storeObject;
        // Init fills `xmlConfig` and `storeObject` for Load. A false result has already been
        // logged by the callee.
        if (!config.Init(logger, configFile, xmlConfig, storeObject))
            return false;
        // Load runs with the TsConfig locked, and ScopedLock releases it whether Load returns or
        // throws.
        Plinth::System::ScopedLock<TsConfig> guard(config);
        return config.Load(xmlConfig, storeObject);
    } catch (const std::exception& error) {
        LogInternal(logger, kLogError, "Failed to load configuration: %1", error);
        return false;
    }
}

void PrintAccepted(const std::string& configFile, const TsConfig& config) {
    // Only the first repository is reported.
    const Repository& repository = config.repositories.front();
    // An empty statusPath stands for the default status file under the host path.
    std::string statusPath =
        config.statusPath.empty() ? Util_HostPath(kStatusFile) : config.statusPath;
    std::printf(
        "%s: the configuration is usable\n"
        "  repository:    %s (%s), root %s\n"
        "  socket:        %s\n"
        "  status socket: %s\n"
        "  cache size:    %lld bytes\n",
        configFile.c_str(), repository.url.c_str(), RepositoryTypeName(repository.type),
        repository.root.c_str(), config.udsPath.c_str(), statusPath.c_str(),
        static_cast<long long>(config.cacheSize));
}

}  // namespace

int CheckConfiguration(const std::string& configFile) {
    TsConfig config;
    bool usable = Load(configFile, config);
    // The reasons come before the verdict.
    Plinth::Service::FlushLogs();
    if (usable) {
        PrintAccepted(configFile, config);
    } else {
        std::printf("%s: the service would refuse to start (reasons above)\n", configFile.c_str());
    }
    std::fflush(stdout);
    // This becomes the process's exit status: 0 for usable, 1 for refused.
    return usable ? 0 : 1;
}

}  // namespace Tessary
