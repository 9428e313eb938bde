// The application object: settings from the XML file, the default logger and the run loop.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>

#include "platform/plinth/log.h"

namespace Plinth::Service {

class App {
  public:
    // The default logger, parent of every logger the service creates.
    Logger& GetLogger() { return Logger::Root(); }
    // Blocks until Stop.
    void Run();
    void Stop();

  private:
    std::mutex lock;
    std::condition_variable stopped;
    bool stopRequested = false;
};

// Ignores SIGPIPE process-wide, then reads "log/level", "log/file" and "threadPool/threads" from
// the XML file and applies them; without "log/level" the default logger runs at 6 (verbose). Throws
// Exception when the file is missing or malformed or a value is unusable.
void InitApp(const std::string& configPath);
// Reads the same settings and throws as InitApp would, but applies nothing.
void CheckAppConfig(const std::string& configPath);

App& GetApp();

}  // namespace Plinth::Service
