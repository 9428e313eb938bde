/*
 * Turns SIGHUP and SIGTERM into work on a thread of their own: the handler only writes the signal
 * number as one byte into a pipe, and HandleSignals reads the bytes in arrival order and runs
 * Reload or Stop. BlockHandledSignals must run before any thread starts. InstallSignalHandlers
 * creates the pipe and starts the reading thread before it installs the handlers and unblocks the
 * signals on the calling thread. While Stop drains, WaitForAnotherStop reads the same pipe, so a
 * second SIGTERM shortens the wait. RestoreSignalHandlers puts back the default dispositions and
 * closes both pipe ends.
 */
#include "service/signalHandler.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>

#include "platform/plinth/log.h"
#include "platform/plinth/process.h"
#include "platform/plinth/threadPool.h"
#include "service/connections.h"
#include "service/drain.h"
#include "service/status/statistics.h"
#include "service/status/systemdNotify.h"
#include "service/tsContext.h"

namespace Tessary {
namespace {

using Plinth::Service::kLogError;
using Plinth::Service::kLogInfo;
using Plinth::Service::kLogVerbose;
using Plinth::Service::kLogWarning;
using Plinth::Service::LogInternal;

Plinth::Service::StaticLogger logger("SignalHandler");

// The pipe ends stay -1 until InstallSignalHandlers opens them; [0] is read by the signal thread
// and [1] is written by the handler.
int signalPipe[2] = {-1, -1};
constexpr int kHandledSignals[] = {SIGHUP, SIGTERM};

// Runs in signal context, so it does nothing but one write(2), which may be called from a handler;
// the protector restores the interrupted code's errno. A write interrupted by EINTR is retried,
// and any other failure drops the signal.
void HandleSignal(int signalNumber) {
    Plinth::System::SystemErrorProtector keepErrno;
    // SIGHUP and SIGTERM are small nonzero numbers (1 and 15 on Linux), so they fit a byte and
    // never look like the 0 that ReadSignal returns at end of pipe.
    auto byte = static_cast<uint8_t>(signalNumber);
    while (::write(signalPipe[1], &byte, 1) < 0 && errno == EINTR) {
    }
}

// One byte from the pipe: the signal number, or 0 once the write end is closed.
uint8_t ReadSignal() {
    uint8_t signalNumber = 0;
    ssize_t count;
    // Every failed read is retried; only errors other than EINTR are logged.
    while ((count = ::read(signalPipe[0], &signalNumber, 1)) < 0) {
        if (errno != EINTR) {
            LogInternal(*logger, kLogError, "Error reading from pipe: %1",
                        Plinth::ErrnoFormatter(errno));
        }
    }
    LogInternal(*logger, kLogVerbose, "Reading from pipe returned %1", count);
    // On leaving the loop the count is 1 or 0, and 0 means every write end is closed.
    return count == 0 ? 0 : signalNumber;
}

// A load that returns false or throws is counted as a failed reload, and the context is then asked
// to terminate. Otherwise the caches are ejected and the current cache is initialised again. The
// status server, pid file and systemd state are then brought up to date, and Ready closes the
// Reloading sent first.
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

// During a stop: waits up to `wait` for a signal; true when it is another SIGTERM. Other
// signals are logged and have no effect: the service is ending.
bool WaitForAnotherStop(std::chrono::milliseconds wait) {
    // Kept across calls within one drain: once end of file has been seen, the pipe would always
    // poll readable, so later calls only sleep out the timeout instead of spinning.
    static bool pipeOpen = true;  // only the signal thread gets here
    int timeout = static_cast<int>(wait.count());
    if (!pipeOpen) {
        ::poll(nullptr, 0, timeout);
        return false;
    }
    pollfd readable{signalPipe[0], POLLIN, 0};
    // A timeout (0) or a poll error (below 0) both count as no second stop.
    if (::poll(&readable, 1, timeout) <= 0)
        return false;
    uint8_t signalNumber = ReadSignal();
    if (signalNumber == 0) {
        pipeOpen = false;
        return false;
    }
    LogInternal(*logger, kLogInfo, "Received signal %1", signalNumber);
    if (signalNumber != SIGTERM) {
        LogInternal(*logger, kLogInfo, "Ignoring signal %1 while stopping", signalNumber);
        return false;
    }
    return true;
}

// Nothing new is taken, nothing that waits is answered, and what is being answered is given
// the grace bound to finish; then the specified termination.
void Stop() {
    TsContext* context = TsContext::GetInstance();
    context->GetListener()->StopAccepting();
    Connections::StopCounts counts = Connections::BeginStop();
    SystemdNotify::Stopping();
    std::chrono::seconds grace(context->GetStopGraceSeconds());
    LogInternal(*logger, kLogInfo,
                "Stopping: closed %1 delayed answers; waiting up to %2 s for %3 responses and %4 "
                "requests still arriving",
                counts.closed, grace.count(), counts.underWay, counts.awaitingRequest);
    // DrainAnswers does its waiting through WaitForAnotherStop, so a SIGTERM read from the pipe
    // during the grace ends the drain early, and outcome.interrupted reports that.
    DrainOutcome outcome = DrainAnswers(grace, WaitForAnotherStop);
    // No cut gives "none left" whatever else happened; for example cut 3 with interrupted false
    // gives "cut at the grace bound".
    const char* ending = outcome.cut == 0      ? "none left"
                         : outcome.interrupted ? "cut by a second SIGTERM"
                                               : "cut at the grace bound";
    // The ")" here closes the "(" written before %4, for example "... 2 cut (cut at the grace
    // bound); closed 1 connections ...".
    std::string endingAndRequests = std::string(ending) + "); closed " +
                                    std::to_string(outcome.requestsClosed) +
                                    " connections whose request had not arrived";
    LogInternal(*logger, outcome.cut == 0 ? kLogInfo : kLogWarning,
                "Drained %1 responses in %2 ms, %3 cut (%4", outcome.finished,
                outcome.waited.count(), outcome.cut, endingAndRequests);
    context->Terminate(true);
}

// Signals are handled on a thread of their own, one after another: a stop must be obeyed, and
// its bound kept, even while every event loop is busy or stuck.
void HandleSignals() {
    // Ends only when ReadSignal returns 0. Stop runs on this thread, so any signals that arrive
    // during a stop are read by WaitForAnotherStop and not by this loop.
    while (uint8_t signalNumber = ReadSignal()) {
        LogInternal(*logger, kLogInfo, "Received signal %1", signalNumber);
        if (signalNumber == SIGHUP) {
            Reload();
        } else if (signalNumber == SIGTERM) {
            Stop();
        }
    }
}

// Built from kHandledSignals, so the block, the handler mask and the restore all cover the same
// two signals.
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
    // SA_RESTART makes slow system calls that the handler interrupts resume instead of failing
    // with EINTR.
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
    // Unblocks the signal on the calling thread only. Every other thread inherited the block from
    // BlockHandledSignals, so the kernel delivers the signal here.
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
    // Close-on-exec keeps the pipe out of child processes. Without the pipe no signal could be
    // passed on, so the process exits at once.
    if (::pipe2(signalPipe, O_CLOEXEC) != 0) {
        LogInternal(*logger, kLogError, "Failed to create pipe for signal handler: %1",
                    Plinth::ErrnoFormatter(errno));
        Plinth::System::QuickExit(-1);
    }
    Plinth::Ref<Plinth::System::Thread> thread;
    Plinth::System::GetThreadPool().StartThread(HandleSignals, "tessad-signals", thread);
    for (int signalNumber : kHandledSignals)
        InstallHandler(signalNumber);
}

// The default dispositions are restored before the pipe is closed, so a signal that arrives
// afterwards takes its default action and does not write to a closed descriptor.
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
