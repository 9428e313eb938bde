// Loads a configuration file and the configuration store exactly as tessad does, so that the
// operator's tool shows the settings the service would use.
#pragma once

#include <string>

#include "platform/plinth/object.h"
#include "service/tsConfig.h"

// The settings, or a std::runtime_error saying why tessad would refuse to start. The service's
// own messages go to standard error at `logLevel` and above.
Plinth::Ref<Tessary::TsConfig> LoadServiceConfig(const std::string& file, int logLevel);

// LoadServiceConfig, and also refused when the installed systemd unit would hide the
// repository from the service: what "config check" and "reload" both require.
Plinth::Ref<Tessary::TsConfig> CheckServiceConfig(const std::string& file, int logLevel);

// Only the configuration file's settings, without the store and without judging whether the
// service could start with them: enough to find a running service's sockets. Throws
// std::runtime_error when the file cannot be read or parsed.
Plinth::Ref<Tessary::TsConfig> LoadServiceConfigFile(const std::string& file);
