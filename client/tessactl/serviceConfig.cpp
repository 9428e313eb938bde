/*
 * Three loaders that fill a TsConfig. LoadServiceConfig runs Init then Load with the root logger
 * at the given level. CheckServiceConfig adds the systemd unit check on the first repository root.
 * LoadServiceConfigFile reads only the XML file. Failures become std::runtime_error with a reason.
 */
#include "client/tessactl/serviceConfig.h"

#include <memory>
#include <optional>
#include <stdexcept>

#include "client/tessactl/unitSandbox.h"
#include "platform/plinth/log.h"
#include "platform/plinth/sync.h"
#include "platform/plinth/xmlConfig.h"

Plinth::Ref<Tessary::TsConfig> LoadServiceConfig(const std::string& file, int logLevel) {
    auto& logger = Plinth::Service::Logger::Root();
    // The level is set on the root logger and stays set after this function returns.
    logger.SetLevel(logLevel);
    Plinth::Ref<Tessary::TsConfig> config = Plinth::MakeRef<Tessary::TsConfig>();
    Plinth::Ref<Plinth::Service::Config> xmlConfig;
    std::shared_ptr<VarnConfigStore::ConfigStoreObject> storeObject;
    bool loaded = false;
    try {
        // Load runs only when Init succeeds. If either returns false, the error thrown points at
        // the reasons already logged.
        loaded = config->Init(logger, file, xmlConfig, storeObject) &&
                 config->Load(xmlConfig, storeObject);
    } catch (const std::exception& error) {
        // Logs are flushed before throwing so that the service's own messages appear ahead of the
        // summary line.
        Plinth::Service::FlushLogs();
        throw std::runtime_error(std::string("tessad would refuse to start: ") + error.what());
    }
    Plinth::Service::FlushLogs();
    if (!loaded)
        throw std::runtime_error("tessad would refuse to start: see the messages above");
    return config;
}

Plinth::Ref<Tessary::TsConfig> CheckServiceConfig(const std::string& file, int logLevel) {
    Plinth::Ref<Tessary::TsConfig> config = LoadServiceConfig(file, logLevel);
    if (std::optional<std::string> hidden = HiddenByUnit(config->repositories.front().root))
        throw std::runtime_error("tessad would refuse to start under systemd: " + *hidden);
    return config;
}

Plinth::Ref<Tessary::TsConfig> LoadServiceConfigFile(const std::string& file) {
    Plinth::Ref<Tessary::TsConfig> config = Plinth::MakeRef<Tessary::TsConfig>();
    try {
        Plinth::Ref<Plinth::Service::Config> xmlConfig;
        Plinth::Service::CreateXmlFileConfig(file, -1, 0, xmlConfig);
        xmlConfig->Load();
        // The config's lock is held while LoadFromFile fills it.
        Plinth::System::ScopedLock<Tessary::TsConfig> guard(*config);
        config->LoadFromFile(xmlConfig);
    } catch (const std::exception& error) {
        throw std::runtime_error("cannot read the configuration file " + file + ": " +
                                 error.what());
    }
    return config;
}
