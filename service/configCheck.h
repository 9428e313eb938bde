// "tessad -t": the configuration file and the configuration store loaded as a start would load
// them, with the verdict on standard output and the reasons in the log lines on standard error.
// Nothing is started or written: no PID file, lock, socket, early log or store.
#pragma once

#include <string>

namespace Tessary {

// 0 when a start could use the configuration, 1 when it would refuse it.
int CheckConfiguration(const std::string& configFile);

}  // namespace Tessary
