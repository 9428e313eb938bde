/*
 * Tells each running VM on the host whether the repository is accessible, one VM after another on
 * the calling thread. Every VM goes through the same chain: its configuration file is loaded into
 * an offline record, an online client is made from it, the client connects, the access-state RPC
 * is sent and the client disconnects. Each asynchronous step is awaited through a TsTamberOp whose
 * callbacks run on the poller's thread. A VM whose step fails is logged and left, and the loop
 * moves on to the next.
 */
#include "service/vm/notification.h"

#include <chrono>

#include "platform/kernctl/kernCtl.h"
#include "service/status/systemdNotify.h"
#include "service/tsContext.h"
#include "service/vm/poller.h"
#include "service/vm/tsTamberOp.h"

namespace Tessary {
namespace {

using Plinth::Service::kLogError;
using Plinth::Service::kLogInfo;
using Plinth::Service::kLogWarning;
using Plinth::Service::Logger;
using Plinth::Service::LogInternal;

constexpr char kNotifyRpc[] = "TamberOnlineRPC_ToolsNotifyTessaryAccessState";

// The most one VM can take: the client library's own limits for connecting and for the call,
// and a second for reading its configuration and disconnecting.
std::chrono::microseconds LongestNotification() {
    // Summed in microseconds: with a connectUs of 5,000,000 and an rpcUs of 10,000,000 the bound
    // would be 16 seconds.
    TamberLimits limits;
    return std::chrono::microseconds(limits.connectUs + limits.rpcUs) + std::chrono::seconds(1);
}

void NotifyVirtualMachine(const KernCtl::Resource::VirtualMachine& vm, bool enabled,
                          const Plinth::Ref<Logger>& logger) {
    const std::string& path = vm.GetConfigFilePath();
    const std::string& name = vm.GetName();
    // A VM without a configuration file path cannot be loaded, so no client is attempted.
    if (path.empty()) {
        LogInternal(*logger, kLogError, "Skipping VM with empty path %1", name);
        return;
    }
    std::shared_ptr<TamberOnline> client = CreateTamberClient(path, logger);
    if (!client) {
        LogInternal(*logger, kLogError, "Failed to create Tamber client for VM %1 (%2)", name,
                    path);
        return;
    }
    LogInternal(*logger, kLogInfo, "Notifying VM %1 (%2)", name, path);
    // Start-up and shut-down wait for every VM in turn; under systemd each one extends the
    // time allowed, so that no number of silent VMs gets the service killed half-way.
    SystemdNotify::ExtendTimeout(LongestNotification());

    std::shared_ptr<TsTamberOp> connect = MakeTamberOp("ConnectLocal", logger);
    TamberOnline_ConnectOnlineLocal(client.get(), TamberCpp::TamberOp::ResultCbWrapper,
                                    connect->MakeData(), path.c_str());
    if (!connect->WaitForCompletion()) {
        LogInternal(*logger, kLogError, "Failed to connect to VM %1 (%2)", name, path);
        return;
    }

    std::shared_ptr<TsTamberOp> notify = MakeTamberOp("Notify", logger);
    notify->Prepare(kNotifyRpc);
    // The RPC carries the state as an integer, 1 for accessible and 0 for not.
    TamberOnlineRPC_ToolsNotifyTessaryAccessState(
        client.get(), TamberCpp::TamberOp::ResultCbWrapper, notify->MakeData(), enabled ? 1 : 0);
    // A failed notification is only logged, and the disconnect below still runs.
    if (!notify->WaitForCompletion())
        LogInternal(*logger, kLogInfo, "Failed to notify VM %1 (%2)", name, path);
    TamberOnline_Disconnect(client.get());
}

}  // namespace

std::shared_ptr<TamberOnline> CreateTamberClient(const std::string& path,
                                                 const Plinth::Ref<Logger>& logger) {
    std::shared_ptr<TamberOffline> offline = TamberCpp::MakePtr(TamberOffline_Alloc());
    std::shared_ptr<TsTamberOp> load = MakeTamberOp("LoadFromConfig", logger);
    TamberCpp::OfflineFromCfg(offline, load, path, false, false, nullptr, nullptr, nullptr);
    if (!load->WaitForCompletion())
        return {};
    return TamberCpp::MakePtr(TamberOnline_InitNewEx(nullptr, offline.get(), 0));
}

void TsContext::NotifyAccessState(bool enabled) {
    // The poll loop runs before the first operation starts, because the operations' results arrive
    // on its thread. When disabling, it is stopped only after the last VM has been handled.
    if (enabled)
        Poller::GetInstance()->Start();
    KernCtl::Resource::VirtualMachineList machines;
    try {
        KernCtl::Resource::ResourceInfoImpl resourceInfo;
        machines = resourceInfo.GetRunningVirtualMachines();
    } catch (const NodeCtl::Lib::NodeCtlException& error) {
        LogInternal(*logger, kLogWarning, "Failed to get running VMs, error: %1", error.what());
    }
    for (const auto& vm : machines)
        NotifyVirtualMachine(*vm, enabled, logger);
    if (!enabled)
        Poller::GetInstance()->Stop();
}

}  // namespace Tessary
