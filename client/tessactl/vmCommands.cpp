// "tessactl vms" lists the host's running-VM registry and whether each VM answers; "tessactl
// vm-listen" plays a VM for operators and tests: it registers itself, answers access-state
// notifications on its control socket, prints each one, and removes its record when it stops
// (SIGINT or SIGTERM).
#include <signal.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <csignal>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "client/lib/unixStream.h"
#include "client/tessactl/commands.h"
#include "client/tessactl/pidFile.h"
#include "client/tessactl/serviceProcess.h"
#include "platform/kernctl/kernCtl.h"
#include "platform/tamber/tamber.h"
#include "platform/tamber/tamberWire.h"
#include "platform/tamber/vmConfig.h"
#include "platform/tamber/vmEndpoint.h"
#include "platform/util/util.h"

namespace {

// Where vm-listen keeps a VM's configuration file and control socket, one directory per VM.
constexpr char kVmStateDirectory[] = "/var/lib/corvane/vms/";
// Short waits, so that a stop signal is noticed soon even while no host program connects.
constexpr int kAcceptWaitMs = 200;
constexpr int kIdleConnectionMs = 30000;

volatile std::sig_atomic_t stopRequested = 0;

void RequestStop(int) {
    stopRequested = 1;
}

std::string Now() {
    return boost::posix_time::to_iso_extended_string(boost::posix_time::second_clock::local_time());
}

// The state the host has given its VMs: accessible while this root's tessad runs.
bool HostAccessState() {
    try {
        ServiceProcess::Find(Util_HostPath(kPidFilePath));
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

int Milliseconds(int64_t microseconds) {
    return static_cast<int>(microseconds / 1000);
}

// Waits for the acknowledgement of request `requestId`; empty when it came, else why not.
std::string AwaitAcknowledgement(Tessary::Client::UnixStream& stream, uint32_t requestId,
                                 int timeoutMs) {
    using Tamber::Wire::FrameDecoder;
    FrameDecoder decoder;
    char buffer[Tamber::Wire::kHeaderBytes + Tamber::Wire::kMaxBodyBytes];
    for (;;) {
        Tamber::Wire::Frame frame;
        FrameDecoder::Status status = decoder.Next(frame);
        if (status == FrameDecoder::Status::Malformed)
            return "it answered something that is not an acknowledgement";
        if (status == FrameDecoder::Status::Frame) {
            return Tamber::Wire::IsValidAcknowledge(frame) && frame.requestId == requestId
                       ? std::string()
                       : "it answered something that is not an acknowledgement";
        }
        Tessary::Client::IoResult read = stream.ReadSome(buffer, sizeof buffer, timeoutMs);
        if (read.status == Tessary::Client::IoStatus::TimedOut)
            return "no answer within " + std::to_string(timeoutMs / 1000) + " s";
        if (read.status != Tessary::Client::IoStatus::Ok)
            return read.Describe();
        decoder.Feed(std::string_view(buffer, read.bytes));
    }
}

// "reachable", or "unreachable (reason)". The kernel accepts a connection for a VM whose
// process is stopped, so only an answer counts: the VM is told again the access state the
// host has already given it, which changes nothing for it, and must acknowledge that within
// the time a notification is allowed.
std::string Reachability(const std::string& socketPath, bool accessible) {
    TamberLimits limits;
    Tessary::Client::UnixStream stream;
    Tessary::Client::IoResult result =
        Tessary::Client::UnixStream::Connect(socketPath, Milliseconds(limits.connectUs), stream);
    constexpr uint32_t kRequestId = 1;
    std::string request =
        Tamber::Wire::Encode({Tamber::Wire::FrameType::NotifyAccessState, kRequestId,
                              std::string(1, accessible ? '\1' : '\0')});
    if (result.status == Tessary::Client::IoStatus::Ok)
        result = stream.SendAll(request, Milliseconds(limits.rpcUs));
    if (result.status != Tessary::Client::IoStatus::Ok)
        return "unreachable (" + result.Describe() + ")";
    std::string failure = AwaitAcknowledgement(stream, kRequestId, Milliseconds(limits.rpcUs));
    return failure.empty() ? "reachable" : "unreachable (" + failure + ")";
}

void ListVms() {
    KernCtl::Resource::ResourceInfoImpl registry;
    KernCtl::Resource::VirtualMachineList machines = registry.GetRunningVirtualMachines();
    if (machines.empty()) {
        std::cout << "No running VMs registered in "
                  << KernCtl::Registry::DefaultRegistryDirectory() << '\n';
        return;
    }
    bool accessible = HostAccessState();
    for (const auto& vm : machines) {
        const std::string& path = vm->GetConfigFilePath();
        std::cout << vm->GetName() << '\n'
                  << "  configuration: " << (path.empty() ? "(none)" : path) << '\n';
        if (path.empty())
            continue;
        Tamber::VmConfig config;
        if (std::optional<std::string> failure = Tamber::ReadVmConfig(path, {}, config)) {
            std::cout << "  socket:        unknown (" << *failure << ")\n";
            continue;
        }
        std::cout << "  socket:        " << config.socketPath << '\n'
                  << "  state:         " << Reachability(config.socketPath, accessible) << '\n';
    }
}

// SIGTERM stops the VM, and so does SIGINT unless it was ignored when the VM started: a script
// that runs it in the background next to the service (the demo) stops it only after the
// service has said goodbye.
void InstallStopHandlers() {
    struct sigaction stop {};
    stop.sa_handler = RequestStop;
    sigemptyset(&stop.sa_mask);
    // No SA_RESTART: a signal must cut a wait short.
    sigaction(SIGTERM, &stop, nullptr);
    struct sigaction previous {};
    if (sigaction(SIGINT, nullptr, &previous) == 0 && previous.sa_handler != SIG_IGN)
        sigaction(SIGINT, &stop, nullptr);
}

// Removes the VM's record when vm-listen ends, however it ends.
class Registration {
  public:
    Registration(std::string name, const std::string& configPath) : name(std::move(name)) {
        KernCtl::Registry::RegisterVirtualMachine(this->name, configPath);
    }
    ~Registration() { KernCtl::Registry::UnregisterVirtualMachine(name); }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

  private:
    std::string name;
};

void Listen(const std::string& name) {
    if (!KernCtl::Registry::IsValidVmName(name))
        throw std::runtime_error("invalid VM name \"" + name + "\"");
    std::filesystem::path directory = Util_HostPath(kVmStateDirectory + name);
    std::filesystem::create_directories(directory);
    std::string configPath = (directory / "vm.cfg").string();
    Tamber::VmEndpoint endpoint((directory / "control.sock").string());
    Tamber::WriteVmConfig(configPath, name, endpoint.Path());

    InstallStopHandlers();

    Registration registration(name, configPath);
    std::cout << "VM " << name << " listening on " << endpoint.Path() << " (configuration "
              << configPath << ")" << std::endl;
    while (stopRequested == 0) {
        endpoint.ServeOne(kAcceptWaitMs, kIdleConnectionMs, [&](bool accessible) {
            std::cout << Now() << " VM " << name << ": access state " << (accessible ? 1 : 0)
                      << (accessible ? " (repository accessible)" : " (repository not accessible)")
                      << std::endl;
            return uint8_t{0};
        });
    }
    std::filesystem::remove(configPath);
    std::cout << "VM " << name << " stopped and unregistered" << std::endl;
}

}  // namespace

void AddVmCommands(CLI::App& app) {
    CLI::App* vms = app.add_subcommand(
        "vms",
        "List the running VMs registered on this host and whether each answers (it is told "
        "again the access state the host has given it)");
    vms->callback(ListVms);

    auto name = std::make_shared<std::string>();
    CLI::App* listen = app.add_subcommand(
        "vm-listen", "Register a VM, print the access-state notifications it receives");
    listen->add_option("--name", *name, "the VM's name")->required();
    listen->callback([name] { Listen(*name); });
}
