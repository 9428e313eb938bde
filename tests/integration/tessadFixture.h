// Runs the real tessad binary for integration tests: a private TESSAD_ROOT in a temporary
// directory, a repository tree, a configuration store written by the real tessactl, a config
// file, and the service as a child process whose output is captured line by line. Tests wait
// for events (output text, process exit, a closed connection); every wait has a deadline that is
// only reached when something is wrong.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/lib/client.h"

namespace Tessary::IntegrationTest {

using namespace std::chrono_literals;

// How long any expected event may take before the test gives up on it. Generous: sanitizer
// builds on a loaded two-core machine are slow, and a passing test never waits this long.
constexpr std::chrono::milliseconds kEventTimeout = 30s;

// A child process with its standard output and error captured through one pipe. The child gets
// SIGKILL if the test process dies; the destructor kills and reaps it if it is still running.
class ChildProcess {
  public:
    // With `closeOutputAfter`, the test closes its end of the pipe once the output holds that
    // text, as a reader such as `head` does: later writes by the child find no reader.
    // With `passedDescriptor`, the child gets that descriptor as its descriptor 3, as a service
    // manager passes a listening socket.
    ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                 std::string closeOutputAfter = {}, int passedDescriptor = -1);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t Pid() const { return pid; }
    std::string Output() const;

    // Waits until the output holds `text` at least `occurrences` times.
    testing::AssertionResult WaitForOutput(std::string_view text, size_t occurrences = 1,
                                           std::chrono::milliseconds timeout = kEventTimeout) const;
    // Waits until the output holds these texts in this order (not necessarily adjacent).
    testing::AssertionResult WaitForOutputInOrder(
        const std::vector<std::string>& texts,
        std::chrono::milliseconds timeout = kEventTimeout) const;

    // The exit code (128 + signal number for a process ended by a signal), or nothing if the
    // process is still running when the timeout expires. Once it has exited, all of its output
    // has been collected.
    std::optional<int> WaitForExit(std::chrono::milliseconds timeout = kEventTimeout);

    void Signal(int signalNumber) const;

  private:
    void CollectOutput(int readEnd);

    std::string closeOutputAfter;
    pid_t pid = -1;
    int pidDescriptor = -1;
    std::optional<int> exitCode;
    std::thread collector;
    mutable std::mutex lock;
    mutable std::condition_variable grown;
    std::string output;
    bool outputClosed = false;
};

// Polls `condition` until it holds; for state that announces itself by no event (files, counts).
testing::AssertionResult WaitUntil(const std::function<bool()>& condition, std::string_view what,
                                   std::chrono::milliseconds timeout = kEventTimeout);

// Builds DataMap bytes by hand, independent of the library the service uses, so that tests can
// also send what no well-behaved client would.
class WireMap {
  public:
    WireMap& Int64(uint32_t id, int64_t value);
    WireMap& String(uint32_t id, std::string_view bytes);
    // Bytes appended as they are, e.g. a cut-off or unknown field.
    WireMap& Raw(std::string_view bytes);

    const std::string& Fields() const { return fields; }
    // The 4-byte big-endian length of the fields, then the fields.
    std::string Encoded() const;

  private:
    std::string fields;
};

std::string BigEndian32(uint32_t value);
// Bytes that no file system or cache fills in by accident; the same for the same stream.
std::string RandomBytes(size_t size, uint32_t stream);
std::string Hex(std::string_view bytes);
// A fetch request for `path` with the command field and, when given, the rule fields.
WireMap FetchRequestMap(std::string_view path);

// What a raw connection received before the service closed it (or the deadline passed).
struct RawReply {
    std::string bytes;
    bool closed = false;  // end of stream or connection reset, as opposed to a timeout or error
};

// Reads until the service closes the connection. A reset counts as closed: a service that
// closes while our unread request bytes are still queued resets the connection.
RawReply ReadUntilClosed(Client::UnixStream& stream,
                         std::chrono::milliseconds timeout = kEventTimeout);

struct FetchReply {
    Client::FetchResult result;
    std::string content;
};

// The fetch succeeded with exactly `expected`; a mismatch is told by sizes, as contents may be
// large.
void ExpectContent(const FetchReply& reply, const std::string& expected);

// A content handler that only counts bytes and checks that they are all zero, for resources
// too big to hold in memory.
class ZeroCounter : public Client::ResponseHandler {
  public:
    void OnContent(const char* data, size_t size) override;
    uint64_t bytes = 0;
    bool allZero = true;
};

// Descriptors the process has open, from /proc/<pid>/fd.
int CountOpenDescriptors(pid_t pid);
// CPU time (user and system) the process has used so far, from /proc/<pid>/stat.
std::chrono::milliseconds CpuTime(pid_t pid);
// Raises this process's soft limit of open descriptors to its hard limit, for tests that hold
// many connections.
void RaiseOpenFilesLimit();

// One service instance and everything it runs on. The constructor prepares a root with
// var/log, a repository directory, a configuration store holding that repository (written by
// tessactl) and a configuration file at the default path naming a socket inside the root.
// A listening socket made as the service manager makes it, for the service to inherit.
class ManagerSocket {
  public:
    ManagerSocket(const std::string& path, bool listen)
        : descriptor(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        bound = descriptor >= 0 &&
                ::bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                (!listen || ::listen(descriptor, 16) == 0);
    }
    ~ManagerSocket() { ::close(descriptor); }
    ManagerSocket(const ManagerSocket&) = delete;
    ManagerSocket& operator=(const ManagerSocket&) = delete;

    const int descriptor;
    bool bound = false;
};

class TessadHost {
  public:
    TessadHost();
    ~TessadHost();
    TessadHost(const TessadHost&) = delete;
    TessadHost& operator=(const TessadHost&) = delete;

    const std::filesystem::path& Root() const { return root; }
    std::filesystem::path RepositoryDir() const { return root / "repository"; }
    std::filesystem::path DefaultConfigFile() const;
    std::filesystem::path PidFile() const;
    std::filesystem::path EarlyLogFile() const;
    // The status socket's default place, beside the PID file.
    std::filesystem::path StatusSocket() const;
    std::filesystem::path CacheDir() const { return root / "var/cache/corvane/tessa"; }
    std::string SocketPath() const { return (root / "tessad.sock").string(); }

    // Files in the repository; `relativePath` is below RepositoryDir(), directories are made.
    void AddFile(const std::string& relativePath, std::string_view content) const;
    void AddSparseFile(const std::string& relativePath, uintmax_t size) const;
    // A symbolic link below RepositoryDir() holding `target` as written.
    void AddLink(const std::string& relativePath, const std::string& target) const;

    // Configuration file at `path` naming this host's socket, plus the given XML elements.
    void WriteConfigFile(const std::filesystem::path& path,
                         std::string_view extraElements = "") const;
    void WriteConfig(std::string_view extraElements = "") const {
        WriteConfigFile(DefaultConfigFile(), extraElements);
    }

    // Runs tessactl with this host's TESSAD_ROOT; throws, with its output, if it fails.
    std::string Tessactl(const std::vector<std::string>& arguments) const;
    // The same, for commands whose failure is what the test looks at.
    struct ToolResult {
        std::optional<int> exitCode;  // nothing: still running at the deadline
        std::string output;           // standard output and error together
    };
    ToolResult RunTessactl(const std::vector<std::string>& arguments) const;

    // Starts tessad with exactly these arguments (none: the default configuration file), after
    // killing any earlier instance of this host. `closeOutputAfter` as for ChildProcess.
    ChildProcess& Start(const std::vector<std::string>& arguments,
                        std::string closeOutputAfter = {});
    // Starts tessad through "/bin/sh -c", which runs `prelude` and then execs tessad with the
    // arguments in the same process: for what must be computed in the service's own process,
    // such as LISTEN_PID=$$. `passedDescriptor` as for ChildProcess.
    ChildProcess& StartThroughShell(const std::string& prelude,
                                    const std::vector<std::string>& arguments,
                                    int passedDescriptor = -1);
    // Starts one more tessad on this host's root beside the one Start began, which is left
    // alone; the caller owns the new process.
    std::unique_ptr<ChildProcess> StartAnother(const std::vector<std::string>& arguments) const;
    // Starts tessad with the default configuration file and waits until it accepts requests.
    testing::AssertionResult StartServing();
    ChildProcess& Service();

    // Waits for the service's output to hold `text` `occurrences` times.
    testing::AssertionResult WaitForLog(std::string_view text, size_t occurrences = 1) const;
    // Waits for the service's output to hold these texts in this order.
    testing::AssertionResult WaitForLogInOrder(const std::vector<std::string>& texts) const;
    std::string Log() const;
    // How often `text` occurs in the service's output so far.
    size_t CountInLog(std::string_view text) const;

    // One request through the client library; `timeout` bounds each wait for the socket.
    FetchReply Fetch(const std::string& path, const std::string& grantRules = "",
                     const std::string& denyRules = "",
                     std::chrono::milliseconds timeout = kEventTimeout) const;
    Client::FetchResult Fetch(const Client::FetchRequest& request, Client::ResponseHandler& handler,
                              std::chrono::milliseconds timeout = kEventTimeout) const;

    // The host's registry of running VMs.
    std::filesystem::path VmRegistryDir() const { return root / "var/run/corvane/vms"; }
    // Runs "tessactl vm-listen --name NAME" (a VM that prints each access-state notification it
    // receives) and returns once it is registered and listening.
    ChildProcess& StartVm(const std::string& name);

    // Adds NAME=VALUE to the environment of every process started after this call.
    void AddEnvironment(const std::string& name, const std::string& value);

    Client::UnixStream Connect() const;
    // Connects, sends the bytes (then shuts down writing when asked) and reads until closed.
    RawReply SendRaw(std::string_view bytes, bool shutdownWrite = false) const;

  private:
    std::vector<std::string> Environment() const;

    std::filesystem::path root;
    std::vector<std::string> addedEnvironment;
    std::unique_ptr<ChildProcess> service;
    std::vector<std::unique_ptr<ChildProcess>> vms;
};

// Prints the service's output when a test fails, which is usually the whole explanation.
class TessadTest : public testing::Test {
  protected:
    void TearDown() override;
    TessadHost host;
};

}  // namespace Tessary::IntegrationTest
