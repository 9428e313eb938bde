// "tessactl reload" and "tessactl stop": signal the running service, found through its PID file.
// The process is addressed through a pidfd, so that a PID reused between reading the file and
// sending the signal cannot redirect it, and so that "stop --wait" can wait for the exit of a
// process that is not our child. "reload --wait" returns once the service has put a new PID
// file in place, which it does when a reload has finished.
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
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
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

using Deadline = std::chrono::steady_clock::time_point;

// Waits until one of the descriptors is ready or the deadline passes; false on the deadline.
bool PollUntil(std::vector<pollfd>& watched, Deadline deadline) {
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now());
        int ready = poll(watched.data(), watched.size(),
                         static_cast<int>(std::max<int64_t>(left.count(), 0)));
        if (ready > 0)
            return true;
        if (ready == 0)
            return false;
        if (errno != EINTR)
            throw SystemError("cannot wait for tessad", errno);
    }
}

// A pidfd becomes readable once the process has exited, whether or not anyone reaps it.
bool WaitForExit(const FileDescriptor& process, std::chrono::seconds timeout) {
    std::vector<pollfd> exited{{process.Get(), POLLIN, 0}};
    return PollUntil(exited, std::chrono::steady_clock::now() + timeout);
}

// The service puts a new PID file in place (a new file renamed over the old one) when a reload
// has finished. Watching starts before the signal goes, so that no replacement is missed.
class PidFileReplacement {
  public:
    explicit PidFileReplacement(const std::string& pidFile)
        : path(pidFile), events(inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
        if (events.Get() < 0)
            throw SystemError("cannot watch " + path, errno);
        std::string directory = path.substr(0, path.rfind('/') + 1);
        if (inotify_add_watch(events.Get(), directory.c_str(), IN_MOVED_TO | IN_CREATE) < 0)
            throw SystemError("cannot watch " + directory, errno);
        original = Identity();
    }

    int Descriptor() const { return events.Get(); }

    bool Happened() {
        char buffer[4096];
        while (read(events.Get(), buffer, sizeof buffer) > 0) {
        }
        std::optional<std::pair<dev_t, ino_t>> now = Identity();
        return now && now != original;
    }

  private:
    std::optional<std::pair<dev_t, ino_t>> Identity() const {
        struct stat status {};
        if (stat(path.c_str(), &status) != 0)
            return std::nullopt;
        return std::make_pair(status.st_dev, status.st_ino);
    }

    std::string path;
    FileDescriptor events;
    std::optional<std::pair<dev_t, ino_t>> original;
};

// True once the reload has finished; false when the deadline passes first. Throws when the
// service ends instead, as it does when it refuses the new configuration.
bool WaitForReload(const FileDescriptor& process, pid_t pid, PidFileReplacement& replacement,
                   std::chrono::seconds timeout) {
    Deadline deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<pollfd> watched{{process.Get(), POLLIN, 0}, {replacement.Descriptor(), POLLIN, 0}};
    while (PollUntil(watched, deadline)) {
        if (watched[0].revents != 0) {
            throw std::runtime_error("tessad (pid " + std::to_string(pid) +
                                     ") ended during the reload: it refused the configuration "
                                     "(its log says why)");
        }
        if (replacement.Happened())
            return true;
    }
    return false;
}

void SignalService(const SignalOptions& options, int signal) {
    pid_t pid = ReadPidFile(options.pidFile);
    FileDescriptor process = OpenProcess(pid, options.pidFile);
    bool waitForReload = signal == SIGHUP && options.waitSeconds != 0;
    std::optional<PidFileReplacement> replacement;
    if (waitForReload)
        replacement.emplace(options.pidFile);
    SendSignal(process, pid, signal, options.pidFile);
    std::cout << "Sent " << SignalName(signal) << " to tessad (pid " << pid << ")\n";
    if (options.waitSeconds == 0)
        return;
    auto timeout = std::chrono::seconds(options.waitSeconds);
    if (waitForReload) {
        if (!WaitForReload(process, pid, *replacement, timeout)) {
            throw std::runtime_error("tessad (pid " + std::to_string(pid) +
                                     ") has not finished reloading " +
                                     std::to_string(options.waitSeconds) + " s after SIGHUP");
        }
        std::cout << "tessad (pid " << pid << ") has reloaded\n";
        return;
    }
    if (!WaitForExit(process, timeout)) {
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
    auto reload = std::make_shared<SignalOptions>();
    AddSignalCommand(app, "reload", "make tessad reload its configuration and rebuild its cache",
                     SIGHUP, reload)
        ->add_option("--wait", reload->waitSeconds,
                     "wait up to this many seconds for the reload to finish (0: do not wait)")
        ->capture_default_str()
        ->check(CLI::Range(0u, kMaxWaitSeconds));
    auto stop = std::make_shared<SignalOptions>();
    AddSignalCommand(app, "stop", "make tessad terminate", SIGTERM, stop)
        ->add_option("--wait", stop->waitSeconds,
                     "wait up to this many seconds for tessad to exit (0: do not wait)")
        ->capture_default_str()
        ->check(CLI::Range(0u, kMaxWaitSeconds));
}
