// "tessactl reload" and "tessactl stop": signal this root's running service, found through its
// PID file and confirmed (ServiceProcess). The process is addressed through a pidfd, so that a
// PID reused between reading the file and sending the signal cannot redirect it, and so that
// "stop --wait" can wait for the exit of a process that is not our child. A reload is checked
// first, so that a configuration the service would refuse does not end it. "reload --wait"
// returns once the service has put a new PID file in place, which it does when a reload has
// finished. Under systemd both hand over to systemctl.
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

#include "client/tessactl/commandFailed.h"
#include "client/tessactl/commands.h"
#include "client/tessactl/fileDescriptor.h"
#include "client/tessactl/pidFile.h"
#include "client/tessactl/serviceConfig.h"
#include "client/tessactl/serviceProcess.h"
#include "platform/plinth/log.h"
#include "platform/util/util.h"
#include "service/tsContext.h"

namespace {

// Bounds --wait so that the wait always fits poll's millisecond time-out.
constexpr unsigned kMaxWaitSeconds = 86400;
// The unit the package installs; a tessad in another unit's cgroup was started by hand there.
constexpr char kUnitName[] = "tessad.service";
// Holds the listening socket: while it is active, the next client's connection starts the
// service again.
constexpr char kSocketUnitName[] = "tessad.socket";

struct SignalOptions {
    std::string pidFile = Util_HostPath(kPidFilePath);
    unsigned waitSeconds = 0;
    // Reload only: the file to check instead of the one the service was started with.
    std::string configFile;
    bool force = false;
};

std::string SignalName(int signal) {
    return std::string("SIG") + sigabbrev_np(signal);
}

std::runtime_error SystemError(const std::string& what, int error) {
    return std::runtime_error(what + ": " + std::strerror(error));
}

std::string Described(const ServiceProcess& service) {
    return "tessad (pid " + std::to_string(service.Pid()) + ")";
}

void SendSignal(const ServiceProcess& service, int signal) {
    if (pidfd_send_signal(service.Handle().Get(), signal, nullptr, 0) == 0)
        return;
    if (errno == ESRCH)
        throw CommandFailed(kExitNotRunning, Described(service) + " has just exited");
    throw SystemError("cannot send " + SignalName(signal) + " to " + Described(service), errno);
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
bool WaitForReload(const ServiceProcess& service, PidFileReplacement& replacement,
                   std::chrono::seconds timeout) {
    Deadline deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<pollfd> watched{{service.Handle().Get(), POLLIN, 0},
                                {replacement.Descriptor(), POLLIN, 0}};
    while (PollUntil(watched, deadline)) {
        if (watched[0].revents != 0) {
            throw std::runtime_error(Described(service) +
                                     " ended during the reload: it refused the configuration "
                                     "(its log says why)");
        }
        if (replacement.Happened())
            return true;
    }
    return false;
}

// Under systemd a stop must go through the manager, or the unit's restart policy starts the
// service again; a reload too, so that the manager knows of it. The reload that systemd runs
// (ExecReload) runs inside the unit's cgroup and signals the service itself.
bool ManagedBySystemd(const ServiceProcess& service) {
    std::string unit = service.Unit();
    return unit == kUnitName && ServiceUnitOf("self") != unit;
}

[[noreturn]] void HandOverToSystemd(const ServiceProcess& service, const std::string& verb,
                                    const std::vector<std::string>& units, const std::string& why,
                                    unsigned waitSeconds) {
    std::vector<std::string> command{"systemctl", verb};
    if (waitSeconds == 0)
        command.emplace_back("--no-block");
    command.insert(command.end(), units.begin(), units.end());
    std::string shown;
    for (const std::string& word : command)
        shown += (shown.empty() ? "" : " ") + word;
    std::cout << Described(service) << " runs as the systemd unit " << kUnitName << ": running \""
              << shown << "\" " << why << std::endl;
    std::vector<char*> arguments;
    for (std::string& word : command)
        arguments.push_back(word.data());
    arguments.push_back(nullptr);
    execvp(arguments[0], arguments.data());
    throw CommandFailed(kExitFailure, std::string("cannot run systemctl: ") + std::strerror(errno) +
                                          "; run \"" + shown + "\" yourself");
}

// The same check as "config check", against the file the service reads at its reload.
void CheckBeforeReload(const ServiceProcess& service, const SignalOptions& options) {
    std::string file = options.configFile.empty()
                           ? service.ConfigFile(Util_HostPath(Tessary::kDefaultConfigFile))
                           : options.configFile;
    try {
        CheckServiceConfig(file, Plinth::Service::kLogWarning);
    } catch (const std::runtime_error& error) {
        throw CommandFailed(kExitFailure, "reload refused, no signal sent; " + Described(service) +
                                              " goes on with its current configuration. " +
                                              error.what() + " (checked " + file +
                                              "; --force sends SIGHUP anyway)");
    }
}

void AwaitReload(const ServiceProcess& service, PidFileReplacement& replacement,
                 unsigned waitSeconds) {
    if (!WaitForReload(service, replacement, std::chrono::seconds(waitSeconds))) {
        throw std::runtime_error(Described(service) + " has not finished reloading " +
                                 std::to_string(waitSeconds) + " s after SIGHUP");
    }
    std::cout << Described(service) << " has reloaded\n";
}

void Reload(const SignalOptions& options) {
    ServiceProcess service = ServiceProcess::Find(options.pidFile);
    if (options.force) {
        std::cout << "--force: the configuration is not checked, and SIGHUP goes to the process "
                     "directly\n";
    } else {
        CheckBeforeReload(service, options);
        if (ManagedBySystemd(service)) {
            HandOverToSystemd(service, "reload", {kUnitName}, "so that systemd knows of the reload",
                              options.waitSeconds);
        }
    }
    std::optional<PidFileReplacement> replacement;
    if (options.waitSeconds != 0)
        replacement.emplace(options.pidFile);
    SendSignal(service, SIGHUP);
    std::cout << "Sent SIGHUP to " << Described(service) << "\n";
    if (replacement)
        AwaitReload(service, *replacement, options.waitSeconds);
}

void Stop(const SignalOptions& options) {
    ServiceProcess service = ServiceProcess::Find(options.pidFile);
    if (ManagedBySystemd(service)) {
        HandOverToSystemd(service, "stop", {kSocketUnitName, kUnitName},
                          "so that neither its restart policy nor the next client's connection "
                          "starts it again (\"systemctl start tessad\" starts both)",
                          options.waitSeconds);
    }
    SendSignal(service, SIGTERM);
    std::cout << "Sent SIGTERM to " << Described(service) << "\n";
    if (options.waitSeconds == 0)
        return;
    if (!WaitForExit(service.Handle(), std::chrono::seconds(options.waitSeconds))) {
        throw std::runtime_error(Described(service) + " is still running " +
                                 std::to_string(options.waitSeconds) + " s after SIGTERM");
    }
    std::cout << Described(service) << " has exited\n";
}

CLI::App* AddSignalCommand(CLI::App& app, const std::string& name, const std::string& description,
                           std::shared_ptr<SignalOptions> options, const std::string& waitFor,
                           void (*run)(const SignalOptions&)) {
    CLI::App* command = app.add_subcommand(name, description);
    command->add_option("--pid-file", options->pidFile, "the service's PID file")
        ->capture_default_str();
    command
        ->add_option("--wait", options->waitSeconds,
                     "wait up to this many seconds for " + waitFor + " (0: do not wait)")
        ->capture_default_str()
        ->check(CLI::Range(0u, kMaxWaitSeconds));
    command->callback([options, run] { run(*options); });
    return command;
}

}  // namespace

void AddSignalCommands(CLI::App& app) {
    auto reload = std::make_shared<SignalOptions>();
    CLI::App* reloadCommand = AddSignalCommand(
        app, "reload",
        "check the configuration as \"config check\" does, then make tessad reload it and "
        "rebuild its cache",
        reload, "the reload to finish", Reload);
    reloadCommand->add_flag("--force", reload->force,
                            "send SIGHUP even when the check refuses the configuration, and "
                            "directly to the process also under systemd");
    reloadCommand->add_option("--config", reload->configFile,
                              "configuration file to check (default: the one the running "
                              "service was started with)");
    AddSignalCommand(app, "stop", "make tessad terminate", std::make_shared<SignalOptions>(),
                     "tessad to exit", Stop);
    for (CLI::App* command : {reloadCommand, app.get_subcommand("stop")}) {
        command->footer(
            "Exit status: 0 done; 1 failed or refused; 3 tessad of this root is not running (no "
            "PID file, or one naming a process that is not this root's tessad, which is left "
            "alone). When tessad runs as the systemd unit tessad.service, the command hands over "
            "to \"systemctl reload tessad.service\" or \"systemctl stop tessad.socket "
            "tessad.service\" and ends with its status.");
    }
}
