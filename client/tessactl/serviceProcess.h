// The running tessad of this root, found through its PID file and confirmed before anything is
// sent to it: a PID file outlives a crash, and its id may since belong to another program or to
// the tessad of another root.
#pragma once

#include <sys/types.h>

#include <string>

#include "client/tessactl/fileDescriptor.h"

class ServiceProcess {
  public:
    // Opens the process named by the PID file and confirms that it is the tessad of this root
    // (TESSAD_ROOT): its command name and executable are tessad, and it holds the lock file next
    // to the PID file or, where no lock says, runs with the same TESSAD_ROOT. Throws
    // CommandFailed with kExitNotRunning, saying what the id is, when it is not; the file is
    // left alone.
    static ServiceProcess Find(const std::string& pidFile);

    pid_t Pid() const { return pid; }
    // A pidfd: the signal reaches this process or none, never one that reuses its id.
    const FileDescriptor& Handle() const { return handle; }
    // The configuration file the process was started with, as an absolute path; `fallback`
    // when it was started without one.
    std::string ConfigFile(const std::string& fallback) const;
    // The systemd unit whose cgroup holds the process ("tessad.service"), or empty.
    std::string Unit() const;

  private:
    ServiceProcess(pid_t pid, FileDescriptor handle) : pid(pid), handle(std::move(handle)) {}

    pid_t pid;
    FileDescriptor handle;
};

// The systemd service unit whose cgroup holds `pid` ("self" for this process), or empty: the
// first component of a cgroup path that ends in ".service".
std::string ServiceUnitOf(const std::string& pid);
