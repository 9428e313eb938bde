// Telling the host's VMs about the repository: a VM that answers, a failed reload, an
// unreadable registry, no VMs at all, and the operator's view of the registry.
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "tests/integration/tessadFixture.h"
#include "tests/integration/vmTestSupport.h"

namespace Tessary::IntegrationTest {
namespace {

// The lines the healthy VM process prints when it is told access state 1 or 0; tests match them
// against its output.
constexpr char kTold1[] = "VM healthy: access state 1 (repository accessible)";
constexpr char kTold0[] = "VM healthy: access state 0 (repository not accessible)";

class VmsTest : public TessadTest {
  protected:
    // Every case has a/x in the repository, so a fetch can show that the service still serves.
    void SetUp() override { host.AddFile("a/x", "content"); }
};

TEST_F(VmsTest, HealthyVmIsToldAtStartUpAndAgainWhenAFailedReloadEndsTheService) {
    ChildProcess& vm = host.StartVm("healthy");
    ASSERT_TRUE(host.StartServing());
    EXPECT_TRUE(vm.WaitForOutput(kTold1));
    EXPECT_TRUE(
        host.WaitForLogInOrder({"info [TsContext] Notifying VM healthy (", "App Initialized"}));
    EXPECT_TRUE(WaitForThreadNamed(host.Service().Pid(), "tessad-libpoll"));
    // Any "Failed to" line, for this or another VM, would mean the healthy VM was handled as a
    // failure.
    EXPECT_EQ(host.Log().find("Failed to"), std::string::npos) << "a healthy VM is not a failure";

    // With the repositories cleared, SIGHUP's reload finds none and the service ends with exit
    // code 0, logging the reload error, then Terminating, then notifying the VM again.
    host.Tessactl({"store", "clear-repositories"});
    host.Service().Signal(SIGHUP);
    EXPECT_EQ(host.Service().WaitForExit(), 0);
    EXPECT_TRUE(host.WaitForLogInOrder(
        {"No Tessary repository configured", "Terminating ...", "Notifying VM healthy ("}));
    EXPECT_TRUE(vm.WaitForOutput(kTold0));
    EXPECT_EQ(host.Log().find("Failed to notify"), std::string::npos);
    // The VM must have been told state 1 before state 0, not only both.
    EXPECT_TRUE(vm.WaitForOutputInOrder({kTold1, kTold0}));
}

// The name a-noconfig comes before healthy in the expected log order, so its failed configuration
// is logged first and healthy is still notified after it.
TEST_F(VmsTest, VmWhoseConfigurationCannotBeLoadedIsSkippedAndTheNextIsStillTold) {
    std::string missingConfig = (host.Root() / "no-such.cfg").string();
    KernCtl::Registry::RegisterVirtualMachine("a-noconfig", missingConfig, host.VmRegistryDir());
    ChildProcess& vm = host.StartVm("healthy");
    ASSERT_TRUE(host.StartServing());
    EXPECT_TRUE(host.WaitForLogInOrder(
        {"error [TsContext] LoadFromConfig tamber error: Cannot read VM configuration " +
             missingConfig + ": No such file or directory",
         "error [TsContext] Failed to create Tamber client for VM a-noconfig (" + missingConfig +
             ")",
         "info [TsContext] Notifying VM healthy (", "App Initialized"}));
    EXPECT_TRUE(vm.WaitForOutput(kTold1));
    // A VM whose client could not be created is never notified.
    EXPECT_EQ(host.Log().find("Notifying VM a-noconfig"), std::string::npos);
}

TEST_F(VmsTest, UnreadableRegistryIsLoggedAndStartUpAndShutDownGoOn) {
    std::filesystem::create_directories(host.VmRegistryDir().parent_path());
    // A plain file where the registry directory should be makes reading it fail with "Not a
    // directory".
    std::ofstream(host.VmRegistryDir()) << "a file where the registry should be";
    ASSERT_TRUE(host.StartServing());
    EXPECT_TRUE(host.WaitForLogInOrder(
        {"warning [TsContext] Failed to get running VMs, error: cannot read the VM registry " +
             host.VmRegistryDir().string() + "/: Not a directory",
         "App Initialized"}));
    EXPECT_EQ(host.Fetch("/a/x").content, "content");

    host.Service().Signal(SIGTERM);
    EXPECT_EQ(host.Service().WaitForExit(), 0);
    // Two matches: one at start-up and one at shut-down, both going on past the error.
    EXPECT_TRUE(host.WaitForLog("Failed to get running VMs, error: ", 2));
}

TEST_F(VmsTest, NoVmsMeansNoNotificationAndNothingLogged) {
    ASSERT_TRUE(host.StartServing());
    EXPECT_TRUE(WaitForThreadNamed(host.Service().Pid(), "tessad-libpoll"));
    host.Service().Signal(SIGTERM);
    EXPECT_EQ(host.Service().WaitForExit(), 0);
    std::string log = host.Log();
    // " VM", "amber" (matching both Tamber and tamber) and "running VMs" catch any VM line the
    // service could log.
    for (const char* text : {" VM", "amber", "running VMs"})
        EXPECT_EQ(log.find(text), std::string::npos) << text << " in:\n" << log;
}

// The service is not started here; the listing is sorted by name, and a VM with an empty
// configuration path gets "(none)" and no socket or state lines.
TEST_F(VmsTest, TessactlListsTheRegistryWithEachVmsSocketAndWhetherItAnswers) {
    host.StartVm("healthy");
    KernCtl::Registry::RegisterVirtualMachine("nopath", "", host.VmRegistryDir());
    std::string missingSocket = (host.Root() / "missing.sock").string();
    std::string missingConfig = RegisterConfiguredVm(host, "gone", missingSocket);
    std::string listing = host.Tessactl({"vms"});
    std::string healthySocket = (host.Root() / "var/lib/corvane/vms/healthy/control.sock").string();
    EXPECT_EQ(listing,
              "gone\n"
              "  configuration: " +
                  missingConfig +
                  "\n"
                  "  socket:        " +
                  missingSocket +
                  "\n"
                  "  state:         unreachable (No such file or directory)\n"
                  "healthy\n"
                  "  configuration: " +
                  (host.Root() / "var/lib/corvane/vms/healthy/vm.cfg").string() +
                  "\n"
                  "  socket:        " +
                  healthySocket +
                  "\n"
                  "  state:         reachable\n"
                  "nopath\n"
                  "  configuration: (none)\n");
}

}  // namespace
}  // namespace Tessary::IntegrationTest
