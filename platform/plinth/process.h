// Process-level services: the exit handler, a quick exit that still flushes the logs, and a
// guard that keeps errno unchanged across a scope (for signal handlers).
#pragma once

#include <cerrno>
#include <string>

namespace Plinth::System {

using ExitHandler = void (*)();

// The handler runs once, from QuickExit, before the logs are flushed.
void SetExitHandler(ExitHandler handler);

// Runs the exit handler, flushes the logs and ends the process at once with the status
// (as the low 8 bits, so -1 gives 255). Other threads are not waited for.
[[noreturn]] void QuickExit(int status);

class SystemErrorProtector {
  public:
    SystemErrorProtector() noexcept : saved(errno) {}
    ~SystemErrorProtector() { errno = saved; }
    SystemErrorProtector(const SystemErrorProtector&) = delete;
    SystemErrorProtector& operator=(const SystemErrorProtector&) = delete;

  private:
    int saved;
};

}  // namespace Plinth::System

namespace Plinth::Ssl {

// Initialises the TLS and crypto library; throws Exception on failure. The argument names an
// optional library configuration file (empty: the default).
void InitSSL(const std::string& configFile);

}  // namespace Plinth::Ssl
