// "config check": runs the service's own configuration loading against a file and the store,
// and says what the service would use, or why it would refuse to start.
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

#include "client/tessactl/commands.h"
#include "client/tessactl/serviceConfig.h"
#include "platform/plinth/log.h"
#include "platform/util/util.h"
#include "service/tsConfig.h"
#include "service/tsContext.h"

namespace {

// Read and checked so that files shared with other components load, but used by nothing here.
constexpr const char* kNoEffect = "   (no effect on this service)";

void PrintSettings(const Tessary::TsConfig& config) {
    const Tessary::Repository& repository = config.repositories.front();
    std::string accessLog = config.accessLog.value_or(Util_HostPath(Tessary::kAccessLogFile));
    std::cout << "repository:      " << repository.url << " ("
              << Tessary::RepositoryTypeName(repository.type) << ", root " << repository.root
              << ")\n"
              << "udsPath:         " << config.udsPath << '\n'
              << "statusPath:      "
              << (config.statusPath.empty() ? Util_HostPath(Tessary::kStatusFile)
                                            : config.statusPath)
              << '\n'
              << "accessLog:       " << (accessLog.empty() ? "off" : accessLog) << '\n'
              << "metadataFile:    " << config.metadataFile << '\n'
              << "cacheSize:       " << config.cacheSize << " bytes\n"
              << "requestCount:    " << config.requestCount << kNoEffect << '\n'
              << "queueSize:       " << config.queueSize << kNoEffect << '\n'
              << "backoff:         "
              << (config.delayType == Tessary::BackoffDelayType::kFixed ? "fixed" : "random")
              << ", max delay " << config.retryMaxDelaySeconds << " s, max count "
              << config.retryMaxCount << kNoEffect << '\n'
              << "CAFile:          " << config.CAFile << kNoEffect << '\n'
              << "mdCacheTTL:      " << config.mdCacheTTLSeconds << " s" << kNoEffect << '\n';
}

// Throws with the reason when the service would refuse to start.
void CheckConfig(const std::string& file) {
    Plinth::Ref<Tessary::TsConfig> config = CheckServiceConfig(file, Plinth::Service::kLogVerbose);
    std::cout << "Configuration " << file << " is usable:\n";
    PrintSettings(*config);
}

}  // namespace

void AddConfigCommands(CLI::App& app) {
    CLI::App* config = app.add_subcommand("config", "Check the service's configuration");
    config->require_subcommand(1);
    CLI::App* check = config->add_subcommand(
        "check",
        "Load FILE and the configuration store as tessad would, and print the settings it would "
        "use or why it would refuse to start (exit status 1)");
    auto file = std::make_shared<std::string>(Util_HostPath(Tessary::kDefaultConfigFile));
    check->add_option("file", *file, "Configuration file")->capture_default_str();
    check->callback([file] { CheckConfig(*file); });
}
