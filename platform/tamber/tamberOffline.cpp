// Offline handles: what a VM's configuration file says about reaching the VM.
#include <memory>
#include <mutex>
#include <optional>

#include "platform/poll/poll.h"
#include "platform/tamber/tamber.h"
#include "platform/tamber/tamberEvents.h"
#include "platform/tamber/vmConfig.h"

// The mutex guards both strings: a load writes them on the poll thread, while the getters may be
// called from any thread.
struct TamberOffline {
    mutable std::mutex mutex;
    std::string socketPath;
    std::string vmName;
};

namespace {

// A null pointer becomes nullopt, which keeps an override that was not given apart from an empty
// one.
std::optional<std::string> Optional(const char* text) {
    return text != nullptr ? std::optional<std::string>(text) : std::nullopt;
}

// Copies the path and the overrides, so the caller's buffers need not outlive the call to
// TamberOffline_LoadFromCfg.
struct LoadTask {
    TamberOffline* offline;
    TamberCallback callback;
    void* data;
    std::string configPath;
    Tamber::VmConfigOptions options;
};

// Runs on the poll thread, or on the caller's thread when queuing failed, and owns the task from
// here. Progress reports bytesRead as both done and total, and only when the reader set it. The
// handle is changed only on success, so a failed load keeps any earlier values. The result is
// delivered directly, with no library lock held.
void RunLoad(void* pending) {
    std::unique_ptr<LoadTask> task(static_cast<LoadTask*>(pending));
    Tamber::VmConfig config;
    std::optional<std::string> failure =
        Tamber::ReadVmConfig(task->configPath, task->options, config);
    if (config.bytesRead)
        Tamber::Internal::DeliverProgress(task->callback, task->data, *config.bytesRead,
                                          *config.bytesRead);
    if (!failure) {
        std::lock_guard guard(task->offline->mutex);
        task->offline->socketPath = config.socketPath;
        task->offline->vmName = config.vmName;
    }
    // The reader's failure text becomes the event's errorText.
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
        // Returns whether the error event could be queued; when it could not, it has already been
        // delivered.
        return Tamber::Internal::PostResult(callback, callbackData, kTamberConfigError,
                                            "No offline handle or configuration path");
    }
    auto task = std::make_unique<LoadTask>(
        LoadTask{offline, callback, callbackData, configPath, strictKeys, requireSocket,
                 Optional(socketOverride), Optional(nameOverride), Optional(baseDirectory)});
    // Zero means the loop is not initialised, so the load runs now, on this thread, with its
    // events delivered before the function returns false.
    if (Poll_CB_RTime(RunLoad, task.get(), 0, false, nullptr) == 0) {
        RunLoad(task.release());
        return false;
    }
    // RunLoad now owns the task and frees it.
    task.release();
    return true;
}

std::string TamberOffline_GetSocketPath(const TamberOffline* offline) {
    // Returns a copy taken under the lock, so a concurrent load cannot tear it.
    std::lock_guard guard(offline->mutex);
    return offline->socketPath;
}

std::string TamberOffline_GetVmName(const TamberOffline* offline) {
    std::lock_guard guard(offline->mutex);
    return offline->vmName;
}
