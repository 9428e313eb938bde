// A cgroup named like the unit the package installs, for tests of what tessactl does with a
// service that systemd runs: a process written into it looks, in /proc/PID/cgroup, as if
// systemd had started it. Made in the first hierarchy that lets the test, removed at the end.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace Tessary::TestSupport {

// Writes the process into the cgroup `directory`; false when it cannot be done.
inline bool JoinCgroup(const std::filesystem::path& directory, pid_t pid) {
    int file = ::open((directory / "cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
    if (file < 0)
        return false;
    std::string text = std::to_string(pid);
    bool written = ::write(file, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(file);
    return written;
}

class UnitCgroup {
  public:
    UnitCgroup() {
        for (const char* hierarchy :
             {"/sys/fs/cgroup/systemd", "/sys/fs/cgroup/unified", "/sys/fs/cgroup"}) {
            std::filesystem::path top =
                std::filesystem::path(hierarchy) / ("tessactl-test." + std::to_string(::getpid()));
            std::error_code error;
            if (std::filesystem::exists(std::filesystem::path(hierarchy) / "cgroup.procs") &&
                std::filesystem::create_directories(top / "tessad.service", error)) {
                parent = top;
                this->hierarchy = hierarchy;
                return;
            }
        }
    }
    // Processes still in it go back to the hierarchy's root, so that it can be removed.
    ~UnitCgroup() {
        if (parent.empty())
            return;
        std::ifstream members(Directory() / "cgroup.procs");
        for (pid_t pid = 0; members >> pid;)
            JoinCgroup(hierarchy, pid);
        ::rmdir(Directory().c_str());
        ::rmdir(parent.c_str());
    }
    UnitCgroup(const UnitCgroup&) = delete;
    UnitCgroup& operator=(const UnitCgroup&) = delete;

    bool Made() const { return !parent.empty(); }
    std::filesystem::path Directory() const { return parent / "tessad.service"; }

  private:
    std::filesystem::path hierarchy;
    std::filesystem::path parent;
};

}  // namespace Tessary::TestSupport
