#include "service/tsContext.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

#include "platform/plinth/app.h"
#include "platform/plinth/process.h"
#include "platform/plinth/stringUtil.h"
#include "platform/plinth/systemFactory.h"
#include "platform/util/util.h"
#include "service/cache/tsCache.h"
#include "service/instanceLock.h"
#include "service/ioPool.h"
#include "service/listener.h"
#include "service/repository/fileSystemKind.h"
#include "service/request/datamapUtil.h"
#include "service/request/slowman.h"
#include "service/request/tsException.h"
#include "service/request/validator.h"
#include "service/status/systemdNotify.h"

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

// Makes sure the directory that holds `filePath` exists, creating it with its parents: the
// service's fixed paths live in directories that a fresh host does not have yet. Returns 0 or
// the errno of the failure; `directory` receives the directory's path.
int EnsureParentDirectory(const std::string& filePath, std::string& directory) {
    directory = filePath.substr(0, filePath.rfind('/'));
    Plinth::Ref<Plinth::System::File> entry =
        Plinth::System::GetSystemFactory().CreateFile(directory);
    if (entry->Exists())
        return 0;
    return entry->CreateDirectory(Plinth::System::File::kCreateParents);
}

// The first bytes of a small file, without the trailing newline; empty when it cannot be read.
std::string ReadShortFile(const std::string& path) {
    try {
        Plinth::System::File file(path);
        file.Open(Plinth::System::File::kAccessRead, Plinth::System::File::kOpenCloseOnExec);
        char text[64];
        std::string content(text, file.Read(text, sizeof text));
        if (!content.empty() && content.back() == '\n')
            content.pop_back();
        return content;
    } catch (const Plinth::Exception&) {
        return {};
    }
}

bool IsAnotherRunningInstance(pid_t pid) {
    if (pid == ::getpid() || (::kill(pid, 0) != 0 && errno != EPERM))
        return false;
    // A stale file may name a process id that the system has since given to another program.
    std::string name = ReadShortFile("/proc/" + std::to_string(pid) + "/comm");
    return name.empty() || name == ReadShortFile("/proc/self/comm");
}

// An instance that failed to start beside a running one must not take away the running one's
// PID file, the only way an operator has to stop it.
bool NamesAnotherRunningInstance(const std::string& pidPath) {
    int64_t pid = 0;
    return Plinth::StringUtil::ParseLong(ReadShortFile(pidPath), pid) && pid > 0 &&
           pid <= std::numeric_limits<pid_t>::max() &&
           IsAnotherRunningInstance(static_cast<pid_t>(pid));
}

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
    // The level is the file's (InitApp applied it), so that an operator's level filters.
    logger = Plinth::Service::GetApp().GetLogger().CreateLogger("TsContext");
    LogInternal(*logger, kLogVerbose, "Created logger for TsContext");
    LogInternal(*logger, kLogVerbose, "Initializing SSL ...");
    try {
        Plinth::Ssl::InitSSL("");
        LockInstance();
        if (!LoadConfig())
            return false;
        // The socket is the instance's claim to its place: only once it holds the socket may it
        // write its PID file, so that a start beside a running instance touches neither.
        listener = Plinth::MakeRef<Listener>();
        if (!WritePidFile())
            return false;
        // Component start-up failures are not the configuration's fault, but they end start-up
        // the same orderly way.
        CreateComponents();
        if (!SetOpenFilesLimit())
            return false;
        NotifyAccessState(true);
    } catch (const std::exception& error) {
        LogInternal(*logger, kLogError, "Failed to initalize: %1", error);
        return false;
    }
    initialized.store(true);
    RefreshStatusServer();
    LogInternal(*logger, kLogInfo, "App Initialized");
    return true;
}

void TsContext::CreateComponents() {
    slowman = Plinth::MakeRef<Slowman>();
    validator = Plinth::MakeRef<DsValidator>();
    cache =
        Plinth::MakeRef<TsCache>(Util_HostPath(kCacheDirectory), [this] { return GetCacheSize(); });
    cache->Init();
}

void TsContext::LockInstance() {
    std::string lockPath = Util_HostPath(kLockFile);
    std::string directory;
    if (int error = EnsureParentDirectory(lockPath, directory); error != 0)
        throw Plinth::SystemException(error, "Failed to create directory " + directory);
    instanceLock = Tessary::LockInstance(lockPath);
}

bool TsContext::HoldsInstanceLock() {
    if (!instanceLock) {
        // A start that failed before it took the lock may still clear a dead instance's files,
        // but only when no other instance holds the lock now.
        try {
            LockInstance();
        } catch (const Plinth::Exception&) {
            return false;
        }
    }
    return true;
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

void TsContext::Terminate(bool notifyGuests, int exitStatus) {
    if (!logger) {
        EarlyLog(startupError.empty() ? "Terminating ..." : startupError + ", Terminating ...");
    } else {
        LogInternal(*logger, kLogInfo, "Terminating ...");
    }
    if (initialized.load())
        SystemdNotify::Stopping();
    RemovePidFile();
    StopStatusServer();
    if (notifyGuests)
        NotifyAccessState(false);
    Plinth::System::QuickExit(exitStatus);
}

void TsContext::RefreshStatusServer() {
    std::string path = GetStatusPath();
    std::lock_guard<std::mutex> guard(statusServerLock);
    if (statusServer && statusServer->GetPath() == path)
        return;
    try {
        auto created = Plinth::MakeRef<StatusServer>(path);
        if (statusServer)
            statusServer->Close();
        statusServer = std::move(created);
    } catch (const Plinth::Exception& error) {
        LogInternal(*logger, kLogError, "Failed to create the status socket %1: %2", path, error);
    }
}

void TsContext::StopStatusServer() {
    std::lock_guard<std::mutex> guard(statusServerLock);
    if (statusServer)
        std::exchange(statusServer, {})->Close();
}

bool TsContext::WritePidFile() {
    std::string pidPath = Util_HostPath(kPidFile);
    std::string directory;
    if (int error = EnsureParentDirectory(pidPath, directory); error != 0) {
        LogInternal(*logger, kLogError, "Failed to create directory %1: %2", directory, error);
        return false;
    }
    // Written whole under another name, then renamed into place: a reader never sees a part of
    // the id, and each new file tells "tessactl reload --wait" that a reload has finished.
    std::string pendingPath = pidPath + ".new";
    Plinth::Ref<Plinth::System::File> pidFile =
        Plinth::System::GetSystemFactory().CreateFile(pendingPath);
    try {
        char pid[32];
        int length = Str_Snprintf(pid, sizeof pid, "%d", static_cast<int>(::getpid()));
        pidFile->Open(Plinth::System::File::kAccessWrite, 0);
        pidFile->Write(pid, static_cast<size_t>(length));
        pidFile->Flush();
        pidFile->Close();
        if (::rename(pendingPath.c_str(), pidPath.c_str()) != 0)
            throw Plinth::SystemException(errno, "Failed to rename " + pendingPath);
    } catch (const Plinth::Exception& error) {
        LogInternal(*logger, kLogError, "Failed to write PID file %1: %2", pidPath, error);
        pidFile->Close();
        try {
            pidFile->Delete(true);
        } catch (const Plinth::Exception&) {
            // The failure is already logged; a stray pending file does no harm.
        }
        return false;
    }
    return true;
}

void TsContext::RemovePidFile() {
    try {
        std::string pidPath = Util_HostPath(kPidFile);
        Plinth::Ref<Plinth::System::File> pidFile =
            Plinth::System::GetSystemFactory().CreateFile(pidPath);
        if (!pidFile->Exists() || !HoldsInstanceLock())
            return;
        // The file may still name a service of an older version, which takes no lock.
        if (!NamesAnotherRunningInstance(pidPath))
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
    std::string rootPath;
    uint64_t generation = 0;
    {
        Plinth::System::ScopedLock<TsConfig> guard(config);
        if (!config.Load(xmlConfig, storeObject))
            return false;
        IoPool::Configure(config.storage);
        rootPath = config.repositories.front().root;
        generation = ++rootGeneration;
    }
    OpenRoot(rootPath, generation);
    return true;
}

void TsContext::OpenRoot(const std::string& path, uint64_t generation) {
    // Opened here rather than per request: requests already running keep the root they began
    // with, and the one it replaces is closed when the last of them ends.
    Plinth::Ref<TsContext> self(this);
    auto open = [self, path, generation] {
        ServingRoot opened{RepositoryRoot(path), false};
        // A local file system may be slow, but does not hang the way network and user-space ones
        // can.
        opened.local = KindOfFileSystem(opened.root.GetDescriptor()) != FileSystemKind::kRemote;
        Plinth::System::ScopedLock<TsConfig> guard(self->config);
        self->InstallRoot(std::move(opened), generation);
    };
    int64_t boundUs = IoPool::GetBoundUs();
    if (IoPool::RunAndWait("repository root " + path, open, boundUs))
        return;
    LogInternal(*logger, kLogError,
                "Repository root %1 did not answer within %2 s; requests fail until it does", path,
                boundUs / 1'000'000);
    Plinth::System::ScopedLock<TsConfig> guard(config);
    // Requests must not go on in another repository meanwhile.
    if (generation == rootGeneration && servingRoot.root.GetPath() != path)
        servingRoot = {};
}

void TsContext::InstallRoot(ServingRoot opened, uint64_t generation) {
    if (generation != rootGeneration)
        return;
    servingRoot = std::move(opened);
}

void TsContext::EjectCaches() {
    LogInternal(*logger, kLogInfo, "Ejecting in-memory caches ...");
}

Repository TsContext::GetRepository() {
    Plinth::System::ScopedLock<TsConfig> guard(config);
    return UsableRepository();
}

void TsContext::CheckRepositoryUsable() {
    Plinth::System::ScopedLock<TsConfig> guard(config);
    UsableRepository();
}

TsContext::RequestSettings TsContext::GetRequestSettings() {
    Plinth::System::ScopedLock<TsConfig> guard(config);
    UsableRepository();
    return {servingRoot, config.metadataFile};
}

const Repository& TsContext::UsableRepository() {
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

int64_t TsContext::GetStopGraceSeconds() {
    Plinth::System::ScopedLock<TsConfig> guard(config);
    return config.stopGraceSeconds;
}

std::string TsContext::GetUdsPath() {
    Plinth::System::ScopedLock<TsConfig> guard(config);
    return config.udsPath;
}

int TsContext::GetPendingPerProcess() {
    Plinth::System::ScopedLock<TsConfig> guard(config);
    return config.pendingPerProcess;
}

std::string TsContext::DescribeServing() {
    std::string root = GetRepository().root;
    if (root.size() > 1 && root.back() == '/')
        root.pop_back();
    std::string text = "serving " + root + ", ";
    ContentCache::Usage usage = cache->GetUsage();
    if (usage.budgetBytes <= 0)
        return text + "cache off";
    return text + "cache " + std::to_string(usage.usedBytes * 100 / usage.budgetBytes) + "%";
}

std::string TsContext::GetStatusPath() {
    Plinth::System::ScopedLock<TsConfig> guard(config);
    return config.statusPath.empty() ? Util_HostPath(kStatusFile) : config.statusPath;
}

std::string TsContext::GetAccessLogPath() {
    Plinth::System::ScopedLock<TsConfig> guard(config);
    return config.accessLog.value_or(Util_HostPath(kAccessLogFile));
}

void TsContext::EarlyLog(const std::string& message) {
    try {
        std::string line = boost::posix_time::to_iso_extended_string(
                               boost::posix_time::second_clock::local_time()) +
                           "Z: tessad early log: " + message + "\n";
        // Every early-log message reports a failed start.
        std::string prefix(Plinth::Service::StandardErrorPrefix(kLogError));
        std::fputs((prefix + line).c_str(), stderr);
        std::fflush(stderr);
        std::string path = Util_HostPath(kEarlyLogFile);
        std::string directory;
        EnsureParentDirectory(path, directory);
        if (FILE* file = std::fopen(path.c_str(), "a")) {
            std::fputs(line.c_str(), file);
            std::fclose(file);
        }
    } catch (...) {
        // The early log is the last resort; it must never be the reason start-up fails.
    }
}

}  // namespace Tessary
