// Four VMs at start-up and at shut-down: one that answers, one without a configuration path,
// one whose socket accepts but never answers, and one whose socket does not exist. The silent
// one costs the RPC limit (10 s) each time, so this case has a test program of its own.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "tests/integration/tessadFixture.h"
#include "tests/integration/vmTestSupport.h"

namespace Tessary::IntegrationTest {
namespace {

// A control socket that the kernel accepts connections for (its queue) but nobody answers.
class SilentSocket {
  public:
    explicit SilentSocket(const std::string& path) {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd, 8), 0);
    }
    ~SilentSocket() { ::close(fd); }
    SilentSocket(const SilentSocket&) = delete;
    SilentSocket& operator=(const SilentSocket&) = delete;

  private:
    int fd = -1;
};

using VmsSilentTest = TessadTest;

TEST_F(VmsSilentTest, EachVmIsHandledInTurnAndNoneStallsStartUpOrShutDown) {
    host.AddFile("a/x", "content");
    ChildProcess& healthy = host.StartVm("a-healthy");
    KernCtl::Registry::RegisterVirtualMachine("b-emptypath", "", host.VmRegistryDir());
    std::string silentSocket = (host.Root() / "silent.sock").string();
    SilentSocket silent(silentSocket);
    std::string silentConfig = RegisterConfiguredVm(host, "c-silent", silentSocket);
    std::string missingSocket = (host.Root() / "missing.sock").string();
    std::string missingConfig = RegisterConfiguredVm(host, "d-missing", missingSocket);

    host.Start({});
    ASSERT_TRUE(host.WaitForLog("Notifying VM c-silent"));
    // The service's socket exists, but a request waits until every VM has been handled.
    FetchReply reply = host.Fetch("/a/x");
    EXPECT_EQ(reply.content, "content");
    // Log lines are written in batches, so the order of the lines tells, not what is written
    // by the time the reply arrives.
    EXPECT_TRUE(host.WaitForLogInOrder(
        {"Failed to connect to VM d-missing", "metadata for /a/x from datastore"}))
        << "a request was answered before the start-up notification had finished";

    const std::vector<std::string> oneRound = {
        "info [TsContext] Notifying VM a-healthy (",
        "error [TsContext] Skipping VM with empty path b-emptypath",
        "info [TsContext] Notifying VM c-silent (" + silentConfig + ")",
        "error [TsContext] Notify tamber error: TamberOnlineRPC_ToolsNotifyTessaryAccessState: "
        "No answer from " +
            silentSocket + " within 10 s",
        "info [TsContext] Failed to notify VM c-silent (" + silentConfig + ")",
        "info [TsContext] Notifying VM d-missing (" + missingConfig + ")",
        "error [TsContext] ConnectLocal tamber error: Cannot connect to " + missingSocket +
            ": No such file or directory",
        "error [TsContext] Failed to connect to VM d-missing (" + missingConfig + ")",
    };
    std::vector<std::string> startUp = oneRound;
    startUp.push_back("App Initialized");
    EXPECT_TRUE(host.WaitForLogInOrder(startUp));
    EXPECT_TRUE(healthy.WaitForOutput("VM a-healthy: access state 1 (repository accessible)"));
    EXPECT_TRUE(WaitForThreadNamed(host.Service().Pid(), "tessad-libpoll"));

    // The silent VM costs the RPC limit, not the operation's own re-check period (minutes).
    std::string log = host.Log();
    std::optional<double> asked = LineTime(log, "Notifying VM c-silent");
    std::optional<double> gaveUp = LineTime(log, "Failed to notify VM c-silent");
    ASSERT_TRUE(asked && gaveUp);
    EXPECT_GE(*gaveUp - *asked, 9.9);
    EXPECT_LT(*gaveUp - *asked, 20.0);

    host.Service().Signal(SIGTERM);
    EXPECT_EQ(host.Service().WaitForExit(), 0);
    std::vector<std::string> shutDown = {"Terminating ..."};
    shutDown.insert(shutDown.end(), oneRound.begin(), oneRound.end());
    EXPECT_TRUE(host.WaitForLogInOrder(shutDown));
    EXPECT_TRUE(healthy.WaitForOutput("VM a-healthy: access state 0 (repository not accessible)"));
    log = host.Log();
    for (const char* never : {"Failed to notify VM a-healthy", "Failed to notify VM d-missing",
                              "Notifying VM b-emptypath", "Failed to create Tamber client"})
        EXPECT_EQ(log.find(never), std::string::npos) << never;
}

}  // namespace
}  // namespace Tessary::IntegrationTest
