// Helpers for the VM notification tests: VMs registered by hand (with whatever configuration a
// case needs), the service's threads, and the time stamps of its log lines.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/kernctl/kernCtl.h"
#include "platform/tamber/vmConfig.h"
#include "tests/integration/tessadFixture.h"

namespace Tessary::IntegrationTest {

// Registers a VM whose configuration names socketPath; returns the configuration's path.
inline std::string RegisterConfiguredVm(const TessadHost& host, const std::string& name,
                                        const std::string& socketPath) {
    std::filesystem::path config = host.Root() / (name + ".cfg");
    Tamber::WriteVmConfig(config.string(), name, socketPath);
    KernCtl::Registry::RegisterVirtualMachine(name, config.string(), host.VmRegistryDir());
    return config.string();
}

inline bool HasThreadNamed(pid_t pid, const std::string& name) {
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    bool found = false;
    if (DIR* directory = ::opendir(tasks.c_str())) {
        while (dirent* entry = ::readdir(directory)) {
            std::ifstream comm(tasks + "/" + entry->d_name + "/comm");
            std::string threadName;
            if (std::getline(comm, threadName) && threadName == name)
                found = true;
        }
        ::closedir(directory);
    }
    return found;
}

// A thread gets its name a moment after it starts, which on a loaded machine can be after the
// service already serves.
inline testing::AssertionResult WaitForThreadNamed(pid_t pid, const std::string& name) {
    return WaitUntil([&] { return HasThreadNamed(pid, name); }, "a thread named " + name);
}

// Seconds since midnight of the first log line holding text (lines start with an ISO 8601
// time stamp, "2026-03-01T12:00:05.123+00:00 ...").
inline std::optional<double> LineTime(const std::string& log, const std::string& text) {
    size_t at = log.find(text);
    if (at == std::string::npos)
        return std::nullopt;
    size_t lineStart = log.rfind('\n', at);
    lineStart = lineStart == std::string::npos ? 0 : lineStart + 1;
    std::string stamp = log.substr(lineStart, 23);
    if (stamp.size() < 23 || stamp[10] != 'T')
        return std::nullopt;
    return std::stoi(stamp.substr(11, 2)) * 3600.0 + std::stoi(stamp.substr(14, 2)) * 60.0 +
           std::stod(stamp.substr(17, 6));
}

}  // namespace Tessary::IntegrationTest
