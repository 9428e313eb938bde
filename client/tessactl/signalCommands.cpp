// "tessactl reload" and "tessactl stop": signal the running service, found through its PID file.
// The process is addressed through a pidfd, so that a PID reused between reading the file and
// sending the signal cannot redirect it, and so that "stop --wait" can wait for the exit of a
// process that is not our child.
#include <poll.h>
#include <unistd.h>
// glibc 2.36 declares these functions without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

#include "client/tessactl/commands.h"
#include "client/tessactl/fileDescriptor.h"
#include "client/tessactl/pidFile.h"
#include "platform/util/util.h"

namespace {

// Bounds --wait so that the wait always fits poll's millisecond time-out.
constexpr unsigned kMaxWaitSeconds = 86400;

struct SignalOptions {
    std::string pidFile = Util_HostPath(kPidFilePath);
    unsigned waitSeconds = 0;
};

std::string SignalName(int signal) {
    return std::string("SIG") + sigabbrev_np(signal);
}

std::runtime_error SystemError(const std::string& what, int error) {
    return std::runtime_error(what + ": " + std::strerror(error));
}

std::runtime_error NotRunning(pid_t pid, const std::string& pidFile) {
    return std::runtime_error("tessad does not seem to be running: no process " +
                              std::to_string(pid) + " (stale PID file " + pidFile + ")");
}

FileDescriptor OpenProcess(pid_t pid, const std::string& pidFile) {
    FileDescriptor process(pidfd_open(pid, 0));
    if (process.Get() < 0 && errno == ESRCH)
        throw NotRunning(pid, pidFile);
    if (process.Get() < 0)
        throw SystemError("cannot open process " + std::to_string(pid), errno);
    return process;
}

void SendSignal(const FileDescriptor& process, pid_t pid, int signal, const std::string& pidFile) {
    if (pidfd_send_signal(process.Get(), signal, nullptr, 0) == 0)
        return;
    if (errno == ESRCH)
        throw NotRunning(pid, pidFile);
    throw SystemError("cannot send " + SignalName(signal) + " to process " + std::to_string(pid) +
                          " (from " + pidFile + ")",
                      errno);
}

// A pidfd becomes readable once the process has exited, whether or not anyone reaps it.
bool WaitForExit(const FileDescriptor& process, std::chrono::seconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now());
        pollfd exited{process.Get(), POLLIN, 0};
        int ready = poll(&exited, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
        if (ready > 0)
            return true;
        if (ready == 0)
            return false;
        if (errno != EINTR)
            throw SystemError("cannot wait for the process to exit", errno);
    }
}

void SignalService(const SignalOptions& options, int signal) {
    pid_t pid = ReadPidFile(options.pidFile);
    FileDescriptor process = OpenProcess(pid, options.pidFile);
    SendSignal(process, pid, signal, options.pidFile);
    std::cout << "Sent " << SignalName(signal) << " to tessad (pid " << pid << ")\n";
    if (options.waitSeconds == 0)
        return;
    if (!WaitForExit(process, std::chrono::seconds(options.waitSeconds))) {
        throw std::runtime_error("tessad (pid " + std::to_string(pid) + ") is still running " +
                                 std::to_string(options.waitSeconds) + " s after " +
                                 SignalName(signal));
    }
    std::cout << "tessad (pid " << pid << ") has exited\n";
}

CLI::App* AddSignalCommand(CLI::App& app, const std::string& name, const std::string& description,
                           int signal, std::shared_ptr<SignalOptions> options) {
    CLI::App* command = app.add_subcommand(name, description);
    command->add_option("--pid-file", options->pidFile, "the service's PID file")
        ->capture_default_str();
    command->callback([options, signal] { SignalService(*options, signal); });
    return command;
}

}  // namespace

void AddSignalCommands(CLI::App& app) {
    AddSignalCommand(app, "reload", "make tessad reload its configuration and rebuild its cache",
                     SIGHUP, std::make_shared<SignalOptions>());
    auto stop = std::make_shared<SignalOptions>();
    AddSignalCommand(app, "stop", "make tessad terminate", SIGTERM, stop)
        ->add_option("--wait", stop->waitSeconds,
                     "wait up to this many seconds for tessad to exit (0: do not wait)")
        ->capture_default_str()
        ->check(CLI::Range(0u, kMaxWaitSeconds));
}
