#include "platform/plinth/app.h"

#include <signal.h>

#include <optional>

#include "platform/plinth/exception.h"
#include "platform/plinth/threadPool.h"
#include "platform/plinth/xmlConfig.h"

namespace Plinth::Service {
namespace {

// A peer that has gone away must cost one failed write, not the process: that holds for client
// sockets written with sendfile or splice (which cannot ask for MSG_NOSIGNAL) and for a standard
// error piped into a reader that exits early.
void IgnoreBrokenPipes() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
}

// Each setting is checked before anything is applied, so that a check alone (CheckAppConfig)
// refuses exactly what InitApp refuses.
std::optional<int> LogLevelSetting(const ConfigNode& root) {
    int64_t level = 0;
    if (!root.GetInt("log/level", level))
        return std::nullopt;
    if (level < kLogError || level > kLogDebug) {
        throw Exception("Log level " + std::to_string(level) + " is outside 3..7");
    }
    return static_cast<int>(level);
}

std::optional<int> ThreadSetting(const ConfigNode& root) {
    int64_t threads = 0;
    if (!root.GetInt("threadPool/threads", threads))
        return std::nullopt;
    if (threads < 1 || threads > 256) {
        throw Exception("Thread pool size " + std::to_string(threads) + " is outside 1..256");
    }
    return static_cast<int>(threads);
}

ConfigNode LoadRoot(const std::string& configPath, Ref<Config>& config) {
    CreateXmlFileConfig(configPath, -1, 0, config);
    config->Load();
    return config->GetRoot();
}

}  // namespace

void App::Run() {
    std::unique_lock<std::mutex> guard(lock);
    stopped.wait(guard, [this] { return stopRequested; });
}

void App::Stop() {
    std::lock_guard<std::mutex> guard(lock);
    stopRequested = true;
    stopped.notify_all();
}

void InitApp(const std::string& configPath) {
    IgnoreBrokenPipes();
    Ref<Config> config;
    ConfigNode root = LoadRoot(configPath, config);
    std::optional<int> level = LogLevelSetting(root);
    std::optional<int> threads = ThreadSetting(root);
    // An application that names no level logs its verbose lines too: a service runs at 6.
    Logger::Root().SetLevel(level.value_or(kLogVerbose));
    std::string file;
    if (root.GetString("log/file", file) && !file.empty())
        ConfigureLogSinks(file);
    if (threads)
        System::SetThreadPoolSize(*threads);
}

void CheckAppConfig(const std::string& configPath) {
    Ref<Config> config;
    ConfigNode root = LoadRoot(configPath, config);
    LogLevelSetting(root);
    ThreadSetting(root);
}

App& GetApp() {
    static App* app = new App();  // lives until the process exits
    return *app;
}

}  // namespace Plinth::Service
