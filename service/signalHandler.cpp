#include "service/signalHandler.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/plinth/log.h"
#include "platform/plinth/process.h"
#include "platform/plinth/threadPool.h"
#include "service/status/statistics.h"
#include "service/status/systemdNotify.h"
#include "service/tsContext.h"

namespace Tessary {
namespace {

using Plinth::Service::kLogError;
using Plinth::Service::kLogInfo;
using Plinth::Service::kLogVerbose;
using Plinth::Service::LogInternal;

Plinth::Service::StaticLogger logger("SignalHandler");

int signalPipe[2] = {-1, -1};
constexpr int kHandledSignals[] = {SIGHUP, SIGTERM};

void HandleSignal(int signalNumber) {
    Plinth::System::SystemErrorProtector keepErrno;
    auto byte = static_cast<uint8_t>(signalNumber);
    while (::write(signalPipe[1], &byte, 1) < 0 && errno == EINTR) {
    }
}

void ProcessSignalPipe();

void WatchSignalPipe() {
    auto& pool = Plinth::System::GetThreadPool();
    Plinth::Ref<Plinth::System::Registration> registration;
    pool.RunOnceWhenReadable(ProcessSignalPipe, pool.GetIoQueue(), signalPipe[0], registration);
}

void Reload() {
    SystemdNotify::Reloading();
    TsContext* context = TsContext::GetInstance();
    bool loaded = false;
    try {
        loaded = context->LoadConfig();
    } catch (const std::exception& error) {
        LogInternal(*logger, kLogError, "Failed to load configuration: %1", error);
    }
    Statistics::CountReload(loaded);
    if (!loaded)
        context->Terminate(true);
    context->EjectCaches();
    if (Plinth::Ref<ContentCache> cache = context->GetCache())
        cache->Init();
    context->RefreshStatusServer();
    context->WritePidFile();
    SystemdNotify::Ready();
    SystemdNotify::Status(context->DescribeServing());
}

void ProcessSignalPipe() {
    uint8_t signalNumber = 0;
    ssize_t count;
    while ((count = ::read(signalPipe[0], &signalNumber, 1)) < 0) {
        if (errno != EINTR) {
            LogInternal(*logger, kLogError, "Error reading from pipe: %1",
                        Plinth::ErrnoFormatter(errno));
        }
    }
    LogInternal(*logger, kLogVerbose, "Reading from pipe returned %1", count);
    if (count == 0)
        return;
    LogInternal(*logger, kLogInfo, "Received signal %1", signalNumber);
    if (signalNumber == SIGHUP) {
        Reload();
    } else if (signalNumber == SIGTERM) {
        TsContext::GetInstance()->Terminate(true);
    }
    WatchSignalPipe();
}

sigset_t HandledSignalSet() {
    sigset_t set;
    sigemptyset(&set);
    for (int signalNumber : kHandledSignals)
        sigaddset(&set, signalNumber);
    return set;
}

struct sigaction Disposition(void (*handler)(int), const sigset_t& mask) {
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_mask = mask;
    action.sa_flags = SA_RESTART;
    return action;
}

void InstallHandler(int signalNumber) {
    // The handler runs with both handled signals blocked: otherwise a SIGTERM arriving while the
    // SIGHUP handler runs would nest inside it and write its byte first.
    struct sigaction action = Disposition(HandleSignal, HandledSignalSet());
    if (::sigaction(signalNumber, &action, nullptr) != 0) {
        LogInternal(*logger, kLogError, "Failed to register handler for signal %1, error: %2",
                    signalNumber, Plinth::ErrnoFormatter(errno));
        return;
    }
    LogInternal(*logger, kLogVerbose, "Registered handler for signal %1", signalNumber);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signalNumber);
    if (int error = ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr); error != 0) {
        LogInternal(*logger, kLogError, "Failed to unblock signal %1, error: %2", signalNumber,
                    Plinth::ErrnoFormatter(error));
    }
}

}  // namespace

void BlockHandledSignals() {
    sigset_t set = HandledSignalSet();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void InstallSignalHandlers() {
    LogInternal(*logger, kLogVerbose, "Starting signal handler");
    LogInternal(*logger, kLogVerbose, "Initializing signal handler");
    if (::pipe2(signalPipe, O_CLOEXEC) != 0) {
        LogInternal(*logger, kLogError, "Failed to create pipe for signal handler: %1",
                    Plinth::ErrnoFormatter(errno));
        Plinth::System::QuickExit(-1);
    }
    WatchSignalPipe();
    for (int signalNumber : kHandledSignals)
        InstallHandler(signalNumber);
}

void RestoreSignalHandlers() {
    for (int signalNumber : kHandledSignals) {
        sigset_t empty;
        sigemptyset(&empty);
        struct sigaction action = Disposition(SIG_DFL, empty);
        if (::sigaction(signalNumber, &action, nullptr) != 0) {
            LogInternal(*logger, kLogError, "Failed to uregister handler for signal %1, error: %2",
                        signalNumber, Plinth::ErrnoFormatter(errno));
        } else {
            LogInternal(*logger, kLogVerbose, "Unregistered handler for signal %1", signalNumber);
        }
    }
    ::close(signalPipe[0]);
    ::close(signalPipe[1]);
}

}  // namespace Tessary
