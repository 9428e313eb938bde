/*
 * Runs the tessad and tessactl binaries as child processes for integration tests and hand-builds
 * wire bytes for raw requests. ChildProcess forks and execs with stdout and stderr on one pipe; a
 * collector thread appends what it reads to `output` under `lock` and notifies `grown`, and the
 * wait methods sleep on that condition variable until their text appears, the pipe closes or the
 * deadline passes. TessadHost makes a temporary root, writes the config file, records the
 * repository through tessactl, and then starts the service on demand. Each process gets an
 * environment built from this process's environment plus TESSAD_ROOT and any added variables.
 * Start and StartThroughShell kill and reap an earlier service before launching a new one, and the
 * host removes the root only after the service is gone.
 */
#include "tests/integration/tessadFixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "lib/protocol/protocol.h"

// Declared here so Environment() can copy every inherited variable.
extern char** environ;

namespace Tessary::IntegrationTest {
namespace {

// Bounds how much captured output a failure message or TearDown prints: only the last 4000
// characters.
constexpr size_t kLogTailOnFailure = 4000;

std::system_error SystemError(const std::string& what) {
    // Reads errno when the error is built, so callers construct it before close or kill calls that
    // could overwrite errno.
    return std::system_error(errno, std::generic_category(), what);
}

size_t CountOccurrences(std::string_view haystack, std::string_view needle) {
    size_t count = 0;
    for (size_t at = haystack.find(needle); at != std::string_view::npos;
         at = haystack.find(needle, at + needle.size())) {
        ++count;
    }
    return count;
}

// Where the first of `texts` that does not follow the ones before it starts in `texts`, or
// texts.size() when they all appear in order.
size_t FirstOutOfOrder(std::string_view haystack, const std::vector<std::string>& texts) {
    size_t from = 0;
    for (size_t i = 0; i < texts.size(); ++i) {
        size_t at = haystack.find(texts[i], from);
        if (at == std::string_view::npos)
            return i;
        // The next text must start after this one ends: {"ab", "bc"} in "abc" stops at index 1.
        from = at + texts[i].size();
    }
    return texts.size();
}

std::string Tail(const std::string& text) {
    // A 5000-character log becomes "..." followed by its last 4000 characters.
    return text.size() <= kLogTailOnFailure ? text
                                            : "..." + text.substr(text.size() - kLogTailOnFailure);
}

// The pointers point into the strings' own buffers, so `strings` must stay alive and unchanged
// until the array is no longer used.
std::vector<char*> NullTerminated(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (std::string& s : strings)
        pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

int DecodeWaitStatus(int status) {
    // A normal exit with 3 gives 3; death by SIGKILL (9) gives 137, the shell's convention.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void WriteWholeFile(const std::filesystem::path& path, std::string_view content) {
    std::filesystem::create_directories(path.parent_path());
    // Creates missing parent directories first; trunc replaces any existing file, and the flush
    // check turns a failed write into an exception.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!file.flush())
        throw std::runtime_error("cannot write " + path.string());
}

std::vector<std::string> TessadCommand(const std::vector<std::string>& arguments) {
    // TESSAD_BINARY serves both as argv[0] and as the path that execve opens.
    std::vector<std::string> argv{TESSAD_BINARY};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return argv;
}

// Appends every content chunk in arrival order, so the whole body ends up in one string.
class StringCollector : public Client::ResponseHandler {
  public:
    void OnContent(const char* data, size_t size) override { content.append(data, size); }
    std::string content;
};

}  // namespace

// ---- ChildProcess ----

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::vector<std::string>& environment,
                           std::string closeOutputAfter, int passedDescriptor)
    : closeOutputAfter(std::move(closeOutputAfter)) {
    // Copies and pointer arrays are built before fork because the child must not allocate between
    // fork and exec.
    std::vector<std::string> argvCopy = argv;
    std::vector<std::string> environmentCopy = environment;
    std::vector<char*> argvPointers = NullTerminated(argvCopy);
    std::vector<char*> environmentPointers = NullTerminated(environmentCopy);
    // Taken before fork so the child can tell whether the parent died before PR_SET_PDEATHSIG took
    // effect.
    pid_t parent = ::getpid();

    int pipeEnds[2];
    // O_CLOEXEC keeps these ends out of any other child; dup2 gives the child's copies on 1 and 2
    // without the flag, so only those survive exec.
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0)
        throw SystemError("pipe2");
    pid = ::fork();
    if (pid < 0) {
        // Built before the closes so it carries fork's errno.
        std::system_error error = SystemError("fork");
        ::close(pipeEnds[0]);
        ::close(pipeEnds[1]);
        throw error;
    }
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec: the test process has threads.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent already exited, the death signal can never fire, so the child quits
        // instead of running orphaned.
        if (::getppid() != parent)
            ::_exit(127);
        // Standard input from /dev/null keeps the child from reading the test's terminal or input.
        int devNull = ::open("/dev/null", O_RDONLY);
        ::dup2(devNull, STDIN_FILENO);
        ::dup2(pipeEnds[1], STDOUT_FILENO);
        ::dup2(pipeEnds[1], STDERR_FILENO);
        // If descriptor 0 was free, open returned 0 and it must stay open as stdin.
        if (devNull > STDERR_FILENO)
            ::close(devNull);
        // Descriptor 3 is where socket activation places the first passed socket.
        constexpr int kPassedAs = 3;
        // dup2 of 3 onto itself does nothing and keeps close-on-exec, so the flag is cleared
        // directly; dup2 to a new number yields a descriptor without it.
        if (passedDescriptor == kPassedAs) {
            ::fcntl(kPassedAs, F_SETFD, 0);
        } else if (passedDescriptor >= 0) {
            ::dup2(passedDescriptor, kPassedAs);
        }
        ::execve(argvPointers[0], argvPointers.data(), environmentPointers.data());
        ::_exit(127);
    }
    ::close(pipeEnds[1]);
    // The pidfd lets WaitForExit poll with a timeout, and the unreaped child keeps its pid from
    // being reused meanwhile.
    pidDescriptor = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidDescriptor < 0) {
        // Before throwing, the child is killed and reaped so no stray process or zombie remains.
        std::system_error error = SystemError("pidfd_open");
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        ::close(pipeEnds[0]);
        throw error;
    }
    // The thread is started last, so a throw anywhere earlier never leaves a thread that would
    // need joining; it owns and closes the read end.
    collector = std::thread([this, readEnd = pipeEnds[0]] { CollectOutput(readEnd); });
}

ChildProcess::~ChildProcess() {
    // With no recorded exit, the child is killed and reaped; WaitForExit also joins the collector
    // once it succeeds.
    if (!exitCode) {
        ::kill(pid, SIGKILL);
        WaitForExit(kEventTimeout);
    }
    // Joinable guards against joining twice, since WaitForExit may already have joined.
    if (collector.joinable())
        collector.join();
    ::close(pidDescriptor);
}

void ChildProcess::CollectOutput(int readEnd) {
    char buffer[65536];
    for (;;) {
        ssize_t count = ::read(readEnd, buffer, sizeof buffer);
        // A read interrupted by a signal is retried rather than treated as the end.
        if (count < 0 && errno == EINTR)
            continue;
        // Zero means every write end is closed, both the child's and any inherited copies;
        // negative is a read error.
        if (count <= 0)
            break;
        // Each chunk is appended and announced under the lock, so waiters re-check their predicate
        // on every chunk.
        std::lock_guard<std::mutex> guard(lock);
        output.append(buffer, static_cast<size_t>(count));
        grown.notify_all();
        // Leaving here closes the read end, so later writes by the child fail with a broken pipe.
        if (!closeOutputAfter.empty() && output.find(closeOutputAfter) != std::string::npos)
            break;
    }
    ::close(readEnd);
    std::lock_guard<std::mutex> guard(lock);
    // Set under the lock so waiters stop waiting for text that can no longer arrive.
    outputClosed = true;
    grown.notify_all();
}

std::string ChildProcess::Output() const {
    std::lock_guard<std::mutex> guard(lock);
    // Returns a copy, a consistent snapshot while the collector keeps appending.
    return output;
}

testing::AssertionResult ChildProcess::WaitForOutput(std::string_view text, size_t occurrences,
                                                     std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> guard(lock);
    bool found = grown.wait_for(guard, timeout, [&] {
        // A closed pipe also ends the wait, so a child that exits early fails at once instead of
        // at the deadline.
        return CountOccurrences(output, text) >= occurrences || outputClosed;
    });
    // Recounted because the wait may have ended on closure or timeout rather than on the text.
    found = found && CountOccurrences(output, text) >= occurrences;
    if (found)
        return testing::AssertionSuccess();
    return testing::AssertionFailure()
           << "expected \"" << text << "\" " << occurrences << " time(s) in the output, found it "
           << CountOccurrences(output, text) << " time(s)"
           << (outputClosed ? " before the process closed its output" : " before the deadline")
           << "; output:\n"
           << Tail(output);
}

testing::AssertionResult ChildProcess::WaitForOutputInOrder(
    const std::vector<std::string>& texts, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> guard(lock);
    grown.wait_for(guard, timeout,
                   [&] { return FirstOutOfOrder(output, texts) == texts.size() || outputClosed; });
    size_t missing = FirstOutOfOrder(output, texts);
    if (missing == texts.size())
        return testing::AssertionSuccess();
    return testing::AssertionFailure()
           << "\"" << texts[missing] << "\" does not follow the texts before it; output:\n"
           << Tail(output);
}

std::optional<int> ChildProcess::WaitForExit(std::chrono::milliseconds timeout) {
    // Once known, the cached code is returned, because the pid has been reaped and must not be
    // waited for again.
    if (exitCode)
        return exitCode;
    // The pidfd becomes readable when the process terminates.
    pollfd exited{pidDescriptor, POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Rounding up makes 0.4 ms left a 1 ms poll; a negative remainder is clamped to 0 for one
        // final check without blocking.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now());
        int ready = ::poll(&exited, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
        if (ready > 0)
            break;
        if (ready == 0)
            return std::nullopt;
        // EINTR loops back with the remaining time recomputed.
        if (errno != EINTR)
            throw SystemError("poll on pidfd");
    }
    int status = 0;
    // Reaps the exited child; the pidfd showed it has ended, so this does not block for long.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            throw SystemError("waitpid");
    }
    exitCode = DecodeWaitStatus(status);
    // Whatever the process wrote before it ended is in the pipe; collect all of it.
    if (collector.joinable())
        collector.join();
    return exitCode;
}

void ChildProcess::Signal(int signalNumber) const {
    // Does nothing after the exit is recorded, since the reaped pid may already belong to another
    // process.
    if (!exitCode && ::kill(pid, signalNumber) != 0)
        throw SystemError("kill");
}

// ---- Wire encoding ----

std::string BigEndian32(uint32_t value) {
    // The word is Protocol::kFrameLengthSize bytes long, filled by the protocol library's own
    // writer.
    std::string word(Protocol::kFrameLengthSize, '\0');
    Protocol::WriteBigEndian32(value, word.data());
    return word;
}

std::string RandomBytes(size_t size, uint32_t stream) {
    // mt19937's sequence is fixed by the standard, so a seed gives the same bytes everywhere; each
    // 32-bit draw keeps its low 8 bits.
    std::mt19937 generator(stream);
    std::string bytes(size, '\0');
    for (char& byte : bytes)
        byte = static_cast<char>(generator());
    return bytes;
}

void ExpectContent(const FetchReply& reply, const std::string& expected) {
    EXPECT_EQ(reply.result.outcome, Client::FetchOutcome::Success) << reply.result.detail;
    EXPECT_EQ(reply.result.header.contentSize, static_cast<int64_t>(expected.size()));
    // A plain comparison inside EXPECT_TRUE keeps gtest from printing possibly huge contents; only
    // the sizes are reported.
    EXPECT_TRUE(reply.content == expected)
        << "got " << reply.content.size() << " bytes, expected " << expected.size();
}

std::string Hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < bytes.size(); ++i) {
        // A space every 4 bytes: bytes 01 02 03 04 05 print as "01020304 05".
        if (i > 0 && i % 4 == 0)
            text += ' ';
        auto byte = static_cast<unsigned char>(bytes[i]);
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0xf];
    }
    return text;
}

WireMap& WireMap::Int64(uint32_t id, int64_t value) {
    // Converted to unsigned so the shift below is well defined for negative values.
    auto bits = static_cast<uint64_t>(value);
    // Tag 1, the id, then the low word before the high word: 0x100000002 gives 00000002 then
    // 00000001.
    fields += BigEndian32(1) + BigEndian32(id) + BigEndian32(static_cast<uint32_t>(bits)) +
              BigEndian32(static_cast<uint32_t>(bits >> 32));
    return *this;
}

WireMap& WireMap::String(uint32_t id, std::string_view bytes) {
    // Tag 2, the id and the byte count, then the bytes themselves with no padding.
    fields += BigEndian32(2) + BigEndian32(id) + BigEndian32(static_cast<uint32_t>(bytes.size()));
    fields += bytes;
    return *this;
}

WireMap& WireMap::Raw(std::string_view bytes) {
    // Appended with no tag or length, so callers can build cut-off or unknown fields.
    fields += bytes;
    return *this;
}

std::string WireMap::Encoded() const {
    // The length counts the fields only, not the prefix itself; `fields` is left unchanged, so
    // this may be called again.
    return BigEndian32(static_cast<uint32_t>(fields.size())) + fields;
}

WireMap FetchRequestMap(std::string_view path) {
    // Holds only the fetch command and the resource path, nothing else.
    return WireMap()
        .Int64(Protocol::kFieldCommand, Protocol::kCommandFetch)
        .String(Protocol::kFieldResource, path);
}

RawReply ReadUntilClosed(Client::UnixStream& stream, std::chrono::milliseconds timeout) {
    RawReply reply;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[65536];
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now());
        // The deadline is checked before each read, and the remaining time becomes the timeout for
        // that one read.
        if (left.count() <= 0)
            return reply;
        Client::IoResult io =
            stream.ReadSome(buffer, sizeof buffer, static_cast<int>(left.count()));
        if (io.status == Client::IoStatus::Ok) {
            reply.bytes.append(buffer, io.bytes);
            continue;
        }
        // `closed` is set only on EndOfStream; a timeout or any other status returns what arrived
        // with `closed` false.
        reply.closed = io.status == Client::IoStatus::EndOfStream;
        return reply;
    }
}

void ZeroCounter::OnContent(const char* data, size_t size) {
    bytes += size;
    // Once a nonzero byte is seen, later chunks are only counted, not scanned.
    allZero = allZero && std::all_of(data, data + size, [](char c) { return c == 0; });
}

// ---- Resources of a process ----

int CountOpenDescriptors(pid_t pid) {
    std::error_code error;
    // The error_code overload lets a missing process produce a clear message naming the pid.
    std::filesystem::directory_iterator entries("/proc/" + std::to_string(pid) + "/fd", error);
    if (error)
        throw std::system_error(error, "cannot list the descriptors of " + std::to_string(pid));
    // Counts the entries present while listing; the process may open or close descriptors
    // meanwhile.
    return static_cast<int>(std::distance(begin(entries), end(entries)));
}

std::chrono::milliseconds CpuTime(pid_t pid) {
    // A missing process leaves `stat` empty, which the check below turns into an exception.
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The command name is in parentheses and may hold spaces: count fields after its end.
    size_t nameEnd = stat.rfind(')');
    if (nameEnd == std::string::npos)
        throw std::runtime_error("cannot read /proc/" + std::to_string(pid) + "/stat");
    // Skipping ')' and the space after it makes the stream start at field 3.
    std::istringstream fields(stat.substr(nameEnd + 2));
    std::string field;
    // Fields 3 to 13 come first; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 13; ++i)
        fields >> field;
    long long userTicks = 0;
    long long systemTicks = 0;
    fields >> userTicks >> systemTicks;
    long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    // For example, 150 user and 100 system ticks at 100 ticks per second give 2500 ms.
    return std::chrono::milliseconds((userTicks + systemTicks) * 1000 / ticksPerSecond);
}

testing::AssertionResult WaitUntil(const std::function<bool()>& condition, std::string_view what,
                                   std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        // The condition was just checked false, so failure means it still did not hold after the
        // deadline; it is polled every 5 ms.
        if (std::chrono::steady_clock::now() > deadline)
            return testing::AssertionFailure() << "timed out waiting until " << what;
        std::this_thread::sleep_for(5ms);
    }
    return testing::AssertionSuccess();
}

void RaiseOpenFilesLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        throw SystemError("getrlimit");
    // An unprivileged process may raise its soft limit up to, but not beyond, the hard limit.
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
        throw SystemError("setrlimit");
}

// ---- TessadHost ----

TessadHost::TessadHost() {
    // /tmp rather than $TMPDIR: the socket path must stay well below the 108-byte limit.
    std::string pattern = "/tmp/tessad-it-XXXXXX";
    // mkdtemp replaces the XXXXXX in place inside `pattern` and creates the directory.
    if (::mkdtemp(pattern.data()) == nullptr)
        throw SystemError("mkdtemp");
    root = pattern;
    // A throwing constructor never runs the destructor, so the root is removed here before
    // rethrowing.
    try {
        std::filesystem::create_directories(root / "var/log");
        std::filesystem::create_directories(RepositoryDir());
        WriteConfig();
        // Runs the real tessactl with this root's environment, so the store is written exactly as
        // the service will read it.
        Tessactl({"store", "set-repository", "--url", "ds://" + RepositoryDir().string()});
    } catch (...) {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
        throw;
    }
}

TessadHost::~TessadHost() {
    // The service is killed and reaped before its root is deleted.
    service.reset();
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
}

std::filesystem::path TessadHost::DefaultConfigFile() const {
    return root / "etc/corvane/tessad/config.xml";
}

std::filesystem::path TessadHost::PidFile() const {
    return root / "var/run/corvane/tessad.PID";
}

std::filesystem::path TessadHost::StatusSocket() const {
    return root / "var/run/corvane/tessad.status";
}

std::filesystem::path TessadHost::EarlyLogFile() const {
    return root / "var/log/tessad.log";
}

void TessadHost::AddFile(const std::string& relativePath, std::string_view content) const {
    WriteWholeFile(RepositoryDir() / relativePath, content);
}

void TessadHost::AddSparseFile(const std::string& relativePath, uintmax_t size) const {
    std::filesystem::path path = RepositoryDir() / relativePath;
    // An empty file extended by resize_file reads back as zeros without writing them, which
    // ZeroCounter checks.
    WriteWholeFile(path, "");
    std::filesystem::resize_file(path, size);
}

void TessadHost::AddLink(const std::string& relativePath, const std::string& target) const {
    std::filesystem::path path = RepositoryDir() / relativePath;
    std::filesystem::create_directories(path.parent_path());
    // The target is stored as written, neither resolved nor required to exist; an existing entry
    // at `path` makes this throw.
    std::filesystem::create_symlink(target, path);
}

void TessadHost::WriteConfigFile(const std::filesystem::path& path,
                                 std::string_view extraElements) const {
    std::string text = "<config>\n  <udsPath>" + SocketPath() + "</udsPath>\n";
    // The extra elements are inserted verbatim, so tests can supply invalid XML as well.
    text += extraElements;
    text += "\n</config>\n";
    WriteWholeFile(path, text);
}

std::vector<std::string> TessadHost::Environment() const {
    std::vector<std::string> environment;
    // An added variable replaces an inherited one of the same name: the first one would win.
    auto replaced = [this](std::string_view entry) {
        // The name keeps its '=', so "PATH=" matches "PATH=..." but not "PATHEXT=...".
        std::string_view name = entry.substr(0, entry.find('=') + 1);
        return name == "TESSAD_ROOT=" ||
               std::any_of(addedEnvironment.begin(), addedEnvironment.end(),
                           [name](const std::string& added) { return added.starts_with(name); });
    };
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (!replaced(*entry))
            environment.emplace_back(*entry);
    }
    // Inherited variables come first, then TESSAD_ROOT, then added ones; filtering above leaves
    // one entry per replaced name.
    environment.push_back("TESSAD_ROOT=" + root.string());
    environment.insert(environment.end(), addedEnvironment.begin(), addedEnvironment.end());
    return environment;
}

void TessadHost::AddEnvironment(const std::string& name, const std::string& value) {
    // Takes effect only for processes started later, since Environment() is rebuilt at every
    // start.
    addedEnvironment.push_back(name + "=" + value);
}

TessadHost::ToolResult TessadHost::RunTessactl(const std::vector<std::string>& arguments) const {
    std::vector<std::string> argv{TESSACTL_BINARY};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // If the tool is still running at the deadline, its destructor kills it when this function
    // returns.
    ChildProcess tool(argv, Environment());
    std::optional<int> code = tool.WaitForExit();
    return {code, tool.Output()};
}

std::string TessadHost::Tessactl(const std::vector<std::string>& arguments) const {
    ToolResult result = RunTessactl(arguments);
    // An empty optional also differs from 0, so a tool still running at the deadline throws as
    // well, reported as "still running".
    if (result.exitCode != 0) {
        std::string command;
        for (const std::string& argument : arguments)
            command += " " + argument;
        throw std::runtime_error(
            "tessactl" + command + " failed (" +
            (result.exitCode ? "status " + std::to_string(*result.exitCode) : "still running") +
            "): " + result.output);
    }
    return result.output;
}

ChildProcess& TessadHost::Start(const std::vector<std::string>& arguments,
                                std::string closeOutputAfter) {
    // The old instance is killed and reaped before the new one is created, so two never run at
    // once.
    service.reset();
    service = std::make_unique<ChildProcess>(TessadCommand(arguments), Environment(),
                                             std::move(closeOutputAfter));
    return *service;
}

ChildProcess& TessadHost::StartThroughShell(const std::string& prelude,
                                            const std::vector<std::string>& arguments,
                                            int passedDescriptor) {
    service.reset();
    // With -c, the first argument after the script becomes $0 and the rest $@; exec keeps the
    // shell's pid, so $$ in the prelude is the service's pid, and a prelude such as LISTEN_PID=$$
    // sets the variable for tessad only.
    std::vector<std::string> argv{"/bin/sh", "-c", prelude + " exec \"$0\" \"$@\""};
    std::vector<std::string> command = TessadCommand(arguments);
    argv.insert(argv.end(), command.begin(), command.end());
    service = std::make_unique<ChildProcess>(argv, Environment(), "", passedDescriptor);
    return *service;
}

std::unique_ptr<ChildProcess> TessadHost::StartAnother(
    const std::vector<std::string>& arguments) const {
    // Not kept by the host: when the caller releases the pointer, the process is killed and
    // reaped.
    return std::make_unique<ChildProcess>(TessadCommand(arguments), Environment());
}

testing::AssertionResult TessadHost::StartServing() {
    Start({});
    // Reports failure as an assertion result rather than throwing, so tests can ASSERT_TRUE on it.
    return WaitForLog("Started named pipe server on " + SocketPath());
}

ChildProcess& TessadHost::StartVm(const std::string& name) {
    // Each VM lives until the host is destroyed; the returned reference stays valid as the vector
    // grows, since the objects sit behind unique_ptr.
    vms.push_back(std::make_unique<ChildProcess>(
        std::vector<std::string>{TESSACTL_BINARY, "vm-listen", "--name", name}, Environment()));
    ChildProcess& vm = *vms.back();
    if (!vm.WaitForOutput("VM " + name + " listening on"))
        throw std::runtime_error("VM " + name + " did not start: " + vm.Output());
    return vm;
}

ChildProcess& TessadHost::Service() {
    if (!service)
        throw std::logic_error("tessad not started");
    return *service;
}

testing::AssertionResult TessadHost::WaitForLog(std::string_view text, size_t occurrences) const {
    if (!service)
        return testing::AssertionFailure() << "tessad not started";
    return service->WaitForOutput(text, occurrences);
}

testing::AssertionResult TessadHost::WaitForLogInOrder(
    const std::vector<std::string>& texts) const {
    if (!service)
        return testing::AssertionFailure() << "tessad not started";
    return service->WaitForOutputInOrder(texts);
}

std::string TessadHost::Log() const {
    return service ? service->Output() : std::string();
}

size_t TessadHost::CountInLog(std::string_view text) const {
    std::string log = Log();
    size_t count = 0;
    // Advances by one character, so matches may overlap: "aa" in "aaaa" counts 3 here, but 2 in
    // WaitForLog.
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
        ++count;
    return count;
}

FetchReply TessadHost::Fetch(const std::string& path, const std::string& grantRules,
                             const std::string& denyRules,
                             std::chrono::milliseconds timeout) const {
    StringCollector collector;
    FetchReply reply;
    // The request members are given in order: path, grant rules, deny rules.
    reply.result = Fetch({path, grantRules, denyRules}, collector, timeout);
    reply.content = std::move(collector.content);
    return reply;
}

Client::FetchResult TessadHost::Fetch(const Client::FetchRequest& request,
                                      Client::ResponseHandler& handler,
                                      std::chrono::milliseconds timeout) const {
    Client::FetchOptions options;
    // The whole kEventTimeout of 30000 ms fits easily in an int.
    options.timeoutMs = static_cast<int>(timeout.count());
    return Client::Fetch(SocketPath(), request, handler, options);
}

Client::UnixStream TessadHost::Connect() const {
    Client::UnixStream stream;
    Client::IoResult io =
        Client::UnixStream::Connect(SocketPath(), static_cast<int>(kEventTimeout.count()), stream);
    if (io.status != Client::IoStatus::Ok)
        throw std::runtime_error("cannot connect to " + SocketPath() + ": " + io.Describe());
    return stream;
}

RawReply TessadHost::SendRaw(std::string_view bytes, bool shutdownWrite) const {
    Client::UnixStream stream = Connect();
    // A service that closes early makes this stop short; what it sent back is what counts.
    stream.SendAll(bytes, static_cast<int>(kEventTimeout.count()));
    if (shutdownWrite)
        ::shutdown(stream.Descriptor(), SHUT_WR);
    return ReadUntilClosed(stream);
}

void TessadTest::TearDown() {
    // TearDown runs before the host is destroyed, so the service output is still available here.
    if (HasFailure())
        std::cerr << "---- tessad output ----\n" << Tail(host.Log()) << "---- end ----\n";
}

}  // namespace Tessary::IntegrationTest
