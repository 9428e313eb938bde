// Offline handles: what a VM's configuration file says about reaching the VM.
#include <sys/stat.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/poll/poll.h"
#include "platform/tamber/tamber.h"
#include "platform/tamber/tamberEvents.h"
#include "platform/util/keyValueFile.h"

struct TamberOffline {
    mutable std::mutex mutex;
    std::string socketPath;
    std::string vmName;
};

namespace {

constexpr size_t kMaxConfigBytes = 64 * 1024;
constexpr char kSocketKey[] = "controlSocket";
constexpr char kNameKey[] = "displayName";

std::optional<std::string> Optional(const char* text) {
    return text != nullptr ? std::optional<std::string>(text) : std::nullopt;
}

struct LoadTask {
    TamberOffline* offline;
    TamberCallback callback;
    void* data;
    std::string configPath;
    bool strictKeys;
    bool requireSocket;
    std::optional<std::string> socketOverride;
    std::optional<std::string> nameOverride;
    std::optional<std::string> baseDirectory;
};

std::string DirectoryOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
}

// The failure text, or nothing when the handle was filled.
std::optional<std::string> Load(const LoadTask& task) {
    const std::string where = "VM configuration " + task.configPath;
    std::string text;
    if (int error = Util_ReadSmallFile(task.configPath, kMaxConfigBytes, text); error != 0)
        return "Cannot read " + where + ": " + std::strerror(error);
    Tamber::Internal::DeliverProgress(task.callback, task.data, text.size(), text.size());
    std::map<std::string, std::string> entries;
    std::string parseError;
    if (!Util_ParseKeyValues(text, entries, parseError))
        return where + ": " + parseError;
    if (task.strictKeys) {
        for (const auto& entry : entries) {
            if (entry.first != kSocketKey && entry.first != kNameKey)
                return where + ": unknown key " + entry.first;
        }
    }
    std::string socket = task.socketOverride.value_or(entries[kSocketKey]);
    if (socket.empty())
        return where + " names no " + kSocketKey;
    if (socket.front() != '/')
        socket = task.baseDirectory.value_or(DirectoryOf(task.configPath)) + "/" + socket;
    struct stat info {};
    if (task.requireSocket && ::stat(socket.c_str(), &info) != 0)
        return "Control socket " + socket + " of " + where + ": " + std::strerror(errno);
    std::lock_guard guard(task.offline->mutex);
    task.offline->socketPath = socket;
    task.offline->vmName = task.nameOverride.value_or(entries[kNameKey]);
    return std::nullopt;
}

void RunLoad(void* pending) {
    std::unique_ptr<LoadTask> task(static_cast<LoadTask*>(pending));
    std::optional<std::string> failure = Load(*task);
    Tamber::Internal::DeliverResult(task->callback, task->data,
                                    failure ? kTamberConfigError : kTamberOk, failure.value_or(""));
}

}  // namespace

TamberOffline* TamberOffline_Alloc() {
    return new TamberOffline();
}

void TamberOffline_Free(TamberOffline* offline) {
    delete offline;
}

bool TamberOffline_LoadFromCfg(TamberOffline* offline, TamberCallback callback, void* callbackData,
                               const char* configPath, bool strictKeys, bool requireSocket,
                               const char* socketOverride, const char* nameOverride,
                               const char* baseDirectory) {
    if (offline == nullptr || configPath == nullptr) {
        return Tamber::Internal::PostResult(callback, callbackData, kTamberConfigError,
                                            "No offline handle or configuration path");
    }
    auto task = std::make_unique<LoadTask>(
        LoadTask{offline, callback, callbackData, configPath, strictKeys, requireSocket,
                 Optional(socketOverride), Optional(nameOverride), Optional(baseDirectory)});
    if (Poll_CB_RTime(RunLoad, task.get(), 0, false, nullptr) == 0) {
        RunLoad(task.release());
        return false;
    }
    task.release();
    return true;
}

std::string TamberOffline_GetSocketPath(const TamberOffline* offline) {
    std::lock_guard guard(offline->mutex);
    return offline->socketPath;
}

std::string TamberOffline_GetVmName(const TamberOffline* offline) {
    std::lock_guard guard(offline->mutex);
    return offline->vmName;
}
