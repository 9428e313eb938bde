#include "client/tessactl/serviceProcess.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
// glibc 2.36 declares these functions without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

#include "client/tessactl/commandFailed.h"
#include "client/tessactl/pidFile.h"

namespace {

namespace fs = std::filesystem;

constexpr char kServiceName[] = "tessad";
// A binary replaced by a package upgrade while it runs.
constexpr char kReplacedSuffix[] = " (deleted)";
constexpr char kLockFileName[] = "tessad.lock";

std::string ProcPath(pid_t pid, const char* entry) {
    return "/proc/" + std::to_string(pid) + "/" + entry;
}

// The whole content, or nothing when the file cannot be read (gone, or not ours to read).
std::optional<std::string> ReadWhole(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return std::nullopt;
    std::string content{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    if (file.bad())
        return std::nullopt;
    return content;
}

std::optional<std::string> ReadLink(const std::string& path) {
    std::error_code error;
    fs::path target = fs::read_symlink(path, error);
    if (error)
        return std::nullopt;
    return target.string();
}

std::vector<std::string> SplitAtNul(const std::string& content) {
    std::vector<std::string> parts;
    std::istringstream stream(content);
    for (std::string part; std::getline(stream, part, '\0');)
        parts.push_back(part);
    return parts;
}

CommandFailed NotThisService(pid_t pid, const std::string& pidFile, const std::string& what) {
    return CommandFailed(kExitNotRunning, "tessad is not running: process " + std::to_string(pid) +
                                              " " + what + " (stale PID file " + pidFile +
                                              ", left as it is)");
}

// The program's name, as the kernel reports it for any process, and its executable where we
// may read it: both must be tessad's.
void ConfirmName(pid_t pid, const std::string& pidFile) {
    std::optional<std::string> comm = ReadWhole(ProcPath(pid, "comm"));
    std::string name = comm ? comm->substr(0, comm->find('\n')) : std::string();
    if (name != kServiceName)
        throw NotThisService(pid, pidFile, "is " + (name.empty() ? "unknown" : name));
    std::optional<std::string> executable = ReadLink(ProcPath(pid, "exe"));
    if (!executable)
        return;
    std::string file = executable->substr(executable->rfind('/') + 1);
    if (file.size() > std::strlen(kReplacedSuffix) && file.ends_with(kReplacedSuffix))
        file.resize(file.size() - std::strlen(kReplacedSuffix));
    if (file != kServiceName)
        throw NotThisService(pid, pidFile, "runs " + *executable + ", not tessad");
}

// The processes holding a lock on `path`, from the kernel's table of locks. Lines look like
// "3: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; a waiter's line has "->" after the number.
std::vector<pid_t> LockHolders(const std::string& path) {
    struct stat file {};
    if (stat(path.c_str(), &file) != 0)
        return {};
    std::ifstream locks("/proc/locks");
    std::vector<pid_t> holders;
    for (std::string line; std::getline(locks, line);) {
        std::istringstream fields(line);
        std::string number, kind, mode, access, holder, identity;
        // An open-file-description lock names no process (-1) and says nothing here.
        if (!(fields >> number >> kind >> mode >> access >> holder >> identity) ||
            (kind != "FLOCK" && kind != "POSIX"))
            continue;
        unsigned major = 0, minor = 0;
        unsigned long long inode = 0;
        if (std::sscanf(identity.c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3)
            continue;
        if (major == major(file.st_dev) && minor == minor(file.st_dev) && inode == file.st_ino)
            holders.push_back(static_cast<pid_t>(std::atol(holder.c_str())));
    }
    return holders;
}

// TESSAD_ROOT as a directory, a relative one taken from `base`; unset or empty is "/".
fs::path RootDirectory(const std::string& value, const fs::path& base) {
    if (value.empty())
        return "/";
    fs::path root = fs::path(value).is_absolute() ? fs::path(value) : base / value;
    std::error_code error;
    fs::path canonical = fs::weakly_canonical(root, error);
    return error ? root.lexically_normal() : canonical;
}

fs::path OwnRoot() {
    const char* value = std::getenv("TESSAD_ROOT");
    return RootDirectory(value != nullptr ? value : "", fs::current_path());
}

// The root the process serves, when its environment can be read.
std::optional<fs::path> RootOf(pid_t pid) {
    std::optional<std::string> environment = ReadWhole(ProcPath(pid, "environ"));
    std::optional<std::string> cwd = ReadLink(ProcPath(pid, "cwd"));
    if (!environment || !cwd)
        return std::nullopt;
    std::string value;
    constexpr std::string_view kRootVariable = "TESSAD_ROOT=";
    for (const std::string& entry : SplitAtNul(*environment)) {
        if (entry.starts_with(kRootVariable))
            value = entry.substr(kRootVariable.size());
    }
    return RootDirectory(value, *cwd);
}

// The lock file that the service holds for its life says for certain which process is this
// root's tessad; a service of an older version holds none, and then its environment decides.
void ConfirmInstance(pid_t pid, const std::string& pidFile) {
    std::string lockFile = (fs::path(pidFile).parent_path() / kLockFileName).string();
    std::vector<pid_t> holders = LockHolders(lockFile);
    if (std::find(holders.begin(), holders.end(), pid) != holders.end())
        return;
    if (!holders.empty()) {
        throw NotThisService(pid, pidFile,
                             "is a tessad, but not this root's: " + lockFile +
                                 " is held by process " + std::to_string(holders.front()));
    }
    std::optional<fs::path> root = RootOf(pid);
    if (root && *root != OwnRoot()) {
        throw NotThisService(pid, pidFile,
                             "is the tessad of another root (TESSAD_ROOT " + root->string() + ")");
    }
}

}  // namespace

ServiceProcess ServiceProcess::Find(const std::string& pidFile) {
    pid_t pid = 0;
    try {
        pid = ReadPidFile(pidFile);
    } catch (const PidFileDenied& error) {
        throw CommandFailed(kExitFailure, error.what());
    } catch (const std::runtime_error& error) {
        throw CommandFailed(kExitNotRunning, error.what());
    }
    FileDescriptor handle(pidfd_open(pid, 0));
    if (handle.Get() < 0 && errno == ESRCH)
        throw NotThisService(pid, pidFile, "does not exist");
    if (handle.Get() < 0) {
        throw CommandFailed(kExitFailure, "cannot open process " + std::to_string(pid) + ": " +
                                              std::strerror(errno));
    }
    ConfirmName(pid, pidFile);
    ConfirmInstance(pid, pidFile);
    // The checks read /proc by id. Were the process gone now, they may have read another
    // process that took the id; alive now, it was alive throughout and the id was its own.
    if (pidfd_send_signal(handle.Get(), 0, nullptr, 0) != 0 && errno == ESRCH)
        throw NotThisService(pid, pidFile, "has exited");
    return ServiceProcess(pid, std::move(handle));
}

std::string ServiceProcess::ConfigFile(const std::string& fallback) const {
    std::optional<std::string> commandLine = ReadWhole(ProcPath(pid, "cmdline"));
    if (!commandLine)
        return fallback;
    // The service takes at most one argument besides options: the configuration file.
    std::vector<std::string> arguments = SplitAtNul(*commandLine);
    for (size_t index = arguments.size(); index > 1; --index) {
        const std::string& argument = arguments[index - 1];
        if (argument.empty() || argument.front() == '-')
            continue;
        if (fs::path(argument).is_absolute())
            return argument;
        std::optional<std::string> cwd = ReadLink(ProcPath(pid, "cwd"));
        return cwd ? (fs::path(*cwd) / argument).string() : argument;
    }
    return fallback;
}

std::string ServiceProcess::Unit() const {
    return ServiceUnitOf(std::to_string(pid));
}

std::string ServiceUnitOf(const std::string& pid) {
    std::ifstream cgroups("/proc/" + pid + "/cgroup");
    for (std::string line; std::getline(cgroups, line);) {
        size_t pathStart = line.find(':', line.find(':') + 1);
        if (pathStart == std::string::npos)
            continue;
        std::istringstream path(line.substr(pathStart + 1));
        for (std::string component; std::getline(path, component, '/');) {
            if (component.ends_with(".service"))
                return component;
        }
    }
    return {};
}
