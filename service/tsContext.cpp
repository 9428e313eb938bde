#include "service/tsContext.h"

#include <sys/resource.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/plinth/app.h"
#include "platform/plinth/process.h"
#include "platform/plinth/systemFactory.h"
#include "platform/util/util.h"
#include "service/datamapUtil.h"
#include "service/listener.h"
#include "service/slowman.h"
#include "service/tsCache.h"
#include "service/tsException.h"
#include "service/validator.h"

namespace Tessary {
namespace {

using Plinth::Service::kLogError;
using Plinth::Service::kLogInfo;
using Plinth::Service::kLogVerbose;
using Plinth::Service::LogInternal;

constexpr const char* kSource = "apps/tessad/service/TsContext";
constexpr rlim_t kOpenFilesSoftLimit = 1024;
constexpr rlim_t kOpenFilesHardLimit = 2048;

std::atomic<TsContext*> instance{nullptr};

}  // namespace

TsContext::TsContext() = default;
TsContext::~TsContext() = default;

TsContext* TsContext::GetInstance() {
    if (TsContext* installed = instance.load(std::memory_order_acquire))
        return installed;
    Plinth::Ref<TsContext> created(new TsContext());
    created->IncRef();  // the installed pointer's reference
    TsContext* expected = nullptr;
    if (!instance.compare_exchange_strong(expected, created.Get(), std::memory_order_acq_rel)) {
        created->DecRef();
        return expected;
    }
    return created.Get();
}

bool TsContext::Init(const char* configPath) {
    configFile = configPath;
    try {
        Plinth::Service::InitApp(configFile);
    } catch (const Plinth::Exception& error) {
        EarlyLog("Failed to initialize with config file: " + configFile);
        startupError = error.what();
        return false;
    }
    Plinth::Service::Logger& appLogger = Plinth::Service::GetApp().GetLogger();
    appLogger.SetLevel(Plinth::Service::kLogVerbose);
    logger = appLogger.CreateLogger("TsContext");
    LogInternal(*logger, kLogVerbose, "Created logger for TsContext");
    LogInternal(*logger, kLogVerbose, "Initializing SSL ...");
    try {
        Plinth::Ssl::InitSSL("");
        if (!WritePidFile() || !LoadConfig())
            return false;
        // Component start-up failures are not the configuration's fault, but they end start-up
        // the same orderly way.
        CreateComponents();
    } catch (const std::exception& error) {
        LogInternal(*logger, kLogError, "Failed to initalize: %1", error);
        return false;
    }
    if (!SetOpenFilesLimit())
        return false;
    NotifyAccessState(true);
    initialized.store(true);
    LogInternal(*logger, kLogInfo, "App Initialized");
    return true;
}

void TsContext::CreateComponents() {
    listener = Plinth::MakeRef<Listener>();
    slowman = Plinth::MakeRef<Slowman>();
    validator = Plinth::MakeRef<DsValidator>();
    cache =
        Plinth::MakeRef<TsCache>(Util_HostPath(kCacheDirectory), [this] { return GetCacheSize(); });
    cache->Init();
}

bool TsContext::SetOpenFilesLimit() {
    rlimit limit{kOpenFilesSoftLimit, kOpenFilesHardLimit};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        LogInternal(*logger, kLogError, "Failed to set max number of files, %1",
                    std::strerror(errno));
        return false;
    }
    return true;
}

void TsContext::Terminate(bool notifyGuests) {
    if (!logger) {
        EarlyLog(startupError.empty() ? "Terminating ..." : startupError + ", Terminating ...");
    } else {
        LogInternal(*logger, kLogInfo, "Terminating ...");
    }
    RemovePidFile();
    if (notifyGuests)
        NotifyAccessState(false);
    Plinth::System::QuickExit(0);
}

bool TsContext::WritePidFile() {
    auto& factory = Plinth::System::GetSystemFactory();
    std::string pidPath = Util_HostPath(kPidFile);
    Plinth::Ref<Plinth::System::File> pidFile = factory.CreateFile(pidPath);
    Plinth::Ref<Plinth::System::File> directory =
        factory.CreateFile(pidPath.substr(0, pidPath.rfind('/')));
    if (!directory->Exists()) {
        if (int error = directory->CreateDirectory(Plinth::System::File::kCreateParents);
            error != 0) {
            LogInternal(*logger, kLogError, "Failed to create directory %1: %2",
                        directory->GetPath(), error);
            return false;
        }
    }
    try {
        char pid[32];
        int length = Str_Snprintf(pid, sizeof pid, "%d", static_cast<int>(::getpid()));
        pidFile->Open(Plinth::System::File::kAccessWrite, 0);
        pidFile->Write(pid, static_cast<size_t>(length));
        pidFile->Flush();
        pidFile->Close();
    } catch (const Plinth::Exception& error) {
        LogInternal(*logger, kLogError, "Failed to write PID file %1: %2", pidPath, error);
        return false;
    }
    return true;
}

void TsContext::RemovePidFile() {
    try {
        Plinth::Ref<Plinth::System::File> pidFile =
            Plinth::System::GetSystemFactory().CreateFile(Util_HostPath(kPidFile));
        if (pidFile->Exists())
            pidFile->Delete();
    } catch (const Plinth::Exception&) {
        // Shut-down goes on whether or not the file could be removed.
    }
}

bool TsContext::LoadConfig() {
    LogInternal(*logger, kLogInfo, "Loading configuration ...");
    if (configFile.empty()) {
        LogInternal(*logger, kLogError, "No configuration file specified");
        return false;
    }
    Plinth::Ref<Plinth::Service::Config> xmlConfig;
    std::shared_ptr<VarnConfigStore::ConfigStoreObject> storeObject;
    if (!config.Init(Plinth::Service::GetApp().GetLogger(), configFile, xmlConfig, storeObject)) {
        LogInternal(*logger, kLogError, "Failed to load configuration");
        return false;
    }
    Plinth::System::ScopedLock<TsConfig> guard(config);
    return config.Load(xmlConfig, storeObject);
}

void TsContext::EjectCaches() {
    LogInternal(*logger, kLogInfo, "Ejecting in-memory caches ...");
}

Repository TsContext::GetRepository() {
    Plinth::System::ScopedLock<TsConfig> guard(config);
    bool usable = config.repositories.size() == 1 &&
                  config.repositories.front().type != RepositoryType::kNone;
    if (!usable && initialized.load()) {
        // Only a failed reload empties the list after start-up; the service is ending.
        throw TsException(kErrorServiceSide, "No repository while the configuration reloads");
    }
    UTIL_VERIFY(config.repositories.size() == 1, kSource);
    UTIL_VERIFY(config.repositories.front().type != RepositoryType::kNone, kSource);
    return config.repositories.front();
}

int64_t TsContext::GetCacheSize() {
    Plinth::System::ScopedLock<TsConfig> guard(config);
    return config.cacheSize;
}

std::string TsContext::GetUdsPath() {
    Plinth::System::ScopedLock<TsConfig> guard(config);
    return config.udsPath;
}

std::string TsContext::GetMetadataFile() {
    Plinth::System::ScopedLock<TsConfig> guard(config);
    return config.metadataFile;
}

void TsContext::EarlyLog(const std::string& message) {
    try {
        std::string line = boost::posix_time::to_iso_extended_string(
                               boost::posix_time::second_clock::local_time()) +
                           "Z: tessad early log: " + message + "\n";
        std::fputs(line.c_str(), stderr);
        std::fflush(stderr);
        if (FILE* file = std::fopen(Util_HostPath(kEarlyLogFile).c_str(), "a")) {
            std::fputs(line.c_str(), file);
            std::fclose(file);
        }
    } catch (...) {
        // The early log is the last resort; it must never be the reason start-up fails.
    }
}

}  // namespace Tessary
