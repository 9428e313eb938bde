// The operator's tool against the real service where its answer depends on the host: the
// systemd unit that would hide a repository or that runs the service, and VMs that do or do
// not answer.
#include <signal.h>
#include <stdlib.h>

#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/integration/tessadFixture.h"
#include "tests/support/unitCgroup.h"

namespace Tessary::IntegrationTest {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

std::string ReadFileText(const fs::path& path) {
    std::ifstream file(path);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// A repository below the user's home, which the installed unit hides unless a drop-in allows
// it; removed with its contents at the end.
class HomeRepository {
  public:
    HomeRepository() {
        const char* home = std::getenv("HOME");
        if (home == nullptr)
            return;
        fs::path base = fs::weakly_canonical(home);
        bool hidden = false;
        for (const char* tree : {"/home/", "/root", "/run/user/"})
            hidden = hidden || (base.string() + "/").starts_with(tree);
        std::string pattern = (base / "tessactl-test.XXXXXX").string();
        if (hidden && ::mkdtemp(pattern.data()) != nullptr)
            directory = pattern;
    }
    ~HomeRepository() {
        if (!directory.empty())
            fs::remove_all(directory);
    }
    HomeRepository(const HomeRepository&) = delete;
    HomeRepository& operator=(const HomeRepository&) = delete;

    const fs::path& Directory() const { return directory; }

  private:
    fs::path directory;
};

class UnitSandboxTest : public TessadTest {
  protected:
    void SetUp() override {
        if (home.Directory().empty())
            GTEST_SKIP() << "needs a writable home directory below /home, /root or /run/user";
    }

    void Write(const std::string& relativePath, const std::string& content) const {
        fs::path file = host.Root() / relativePath;
        fs::create_directories(file.parent_path());
        std::ofstream(file) << content;
    }

    HomeRepository home;
};

constexpr char kUnit[] = "lib/systemd/system/tessad.service";
constexpr char kOtherUnit[] = "usr/lib/systemd/system/tessad.service";
constexpr char kDropIn[] = "etc/systemd/system/tessad.service.d/50-repository.conf";
constexpr char kLaterDropIn[] = "etc/systemd/system/tessad.service.d/60-other.conf";

// Only an installed unit's sandbox counts, and only when it hides the repository's tree: the
// unit's own ProtectHome=, then its drop-ins in name order, the last one winning.
TEST_F(UnitSandboxTest, ConfigCheckRefusesARepositoryTheInstalledUnitHides) {
    host.Tessactl({"store", "set-repository", "--url", "ds://" + home.Directory().string()});
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> files;
        const char* refusal;  // nothing: accepted
    };
    const Case cases[] = {
        {"no unit installed", {}, nullptr},
        {"unit that hides homes",
         {{kUnit,
           "[Unit]\nDescription=x\n\n[Service]\nExecStart=/usr/sbin/tessad\nProtectHome=yes\n"}},
         "ProtectHome=yes in "},
        {"unit under /usr/lib",
         {{kOtherUnit, "[Service]\nProtectHome=true\n"}},
         "ProtectHome=true in "},
        {"setting outside [Service]", {{kUnit, "[Unit]\nProtectHome=yes\n[Service]\n"}}, nullptr},
        {"drop-in that allows reading",
         {{kUnit, "[Service]\nProtectHome=yes\n"}, {kDropIn, "[Service]\nProtectHome=read-only\n"}},
         nullptr},
        {"drop-in with tmpfs, which shows the tree empty",
         {{kUnit, "[Service]\nProtectHome=yes\n"}, {kDropIn, "[Service]\nProtectHome=tmpfs\n"}},
         "ProtectHome=tmpfs in "},
        {"an empty assignment restores the default",
         {{kUnit, "[Service]\nProtectHome=yes\n"}, {kDropIn, "[Service]\nProtectHome=\n"}},
         nullptr},
        {"a later drop-in wins",
         {{kUnit, "[Service]\nProtectHome=no\n"},
          {kDropIn, "[Service]\nProtectHome=no\n"},
          {kLaterDropIn, "[Service]\n# a comment\nProtectHome = yes\n"}},
         "ProtectHome=yes in "},
        {"a file not named .conf is no drop-in",
         {{kUnit, "[Service]\nProtectHome=yes\n"},
          {"etc/systemd/system/tessad.service.d/x.conf.disabled", "[Service]\nProtectHome=no\n"}},
         "ProtectHome=yes in "},
    };
    for (const Case& c : cases) {
        fs::remove_all(host.Root() / "lib");
        fs::remove_all(host.Root() / "usr");
        fs::remove_all(host.Root() / "etc/systemd");
        for (const auto& [path, content] : c.files)
            Write(path, content);
        TessadHost::ToolResult result = host.RunTessactl({"config", "check"});
        if (c.refusal == nullptr) {
            EXPECT_EQ(result.exitCode, 0) << c.name << ": " << result.output;
            continue;
        }
        EXPECT_EQ(result.exitCode, 1) << c.name << ": " << result.output;
        EXPECT_THAT(result.output, HasSubstr("the repository " + home.Directory().string() + "/"))
            << c.name;
        EXPECT_THAT(result.output, HasSubstr(c.refusal)) << c.name;
        EXPECT_THAT(result.output,
                    HasSubstr("ProtectHome=read-only\" in " +
                              (host.Root() / "etc/systemd/system/tessad.service.d").string()))
            << c.name;
    }
}

// The same check refuses a reload, and a repository outside the hidden trees passes it.
TEST_F(UnitSandboxTest, ReloadIsRefusedForAHiddenRepository) {
    host.AddFile("a/x", "served");
    Write(kUnit, "[Service]\nProtectHome=yes\n");
    ASSERT_TRUE(host.StartServing());
    host.Tessactl({"store", "set-repository", "--url", home.Directory().string()});
    TessadHost::ToolResult refused = host.RunTessactl({"reload", "--wait", "30"});
    EXPECT_EQ(refused.exitCode, 1) << refused.output;
    EXPECT_THAT(refused.output, HasSubstr("ProtectHome=yes"));
    EXPECT_EQ(host.Fetch("/a/x").content, "served");

    host.Tessactl({"store", "set-repository", "--url", host.RepositoryDir().string()});
    EXPECT_THAT(host.Tessactl({"reload", "--wait", "30"}), HasSubstr("has reloaded"));
    EXPECT_EQ(host.Fetch("/a/x").content, "served");
}

// A VM counts as reachable only once it has answered: a stopped VM's socket still takes
// connections, but nothing reads them.
TEST_F(TessadTest, VmsCallsAStoppedVmUnreachable) {
    ChildProcess& awake = host.StartVm("awake");
    ChildProcess& frozen = host.StartVm("frozen");
    frozen.Signal(SIGSTOP);
    std::string listing = host.Tessactl({"vms"});
    frozen.Signal(SIGCONT);
    EXPECT_THAT(listing,
                HasSubstr("awake\n  configuration: " +
                          (host.Root() / "var/lib/corvane/vms/awake/vm.cfg").string() +
                          "\n  socket:        " +
                          (host.Root() / "var/lib/corvane/vms/awake/control.sock").string() +
                          "\n  state:         reachable\n"));
    EXPECT_THAT(listing, HasSubstr("/frozen/control.sock\n"
                                   "  state:         unreachable (no answer within 10 s)\n"));
    // With no service running the VM was told again what it already knew.
    EXPECT_TRUE(awake.WaitForOutput("access state 0 (repository not accessible)"));
}

// Programs in `directory` are found before the inherited PATH's, for every process the test
// starts, until the end of the scope.
class SearchedFirst {
  public:
    explicit SearchedFirst(const fs::path& directory) : saved(std::getenv("PATH")) {
        ::setenv("PATH", (directory.string() + ":" + saved).c_str(), 1);
    }
    ~SearchedFirst() { ::setenv("PATH", saved.c_str(), 1); }
    SearchedFirst(const SearchedFirst&) = delete;
    SearchedFirst& operator=(const SearchedFirst&) = delete;

  private:
    std::string saved;
};

// An operator's reload of a service that systemd runs is checked, then handed to systemctl; the
// unit's own reload, which runs inside the unit's cgroup, signals the service itself.
TEST_F(TessadTest, UnderSystemdAReloadIsCheckedThenHandedToSystemctl) {
    TestSupport::UnitCgroup unit;
    if (!unit.Made())
        GTEST_SKIP() << "cannot make a cgroup to stand for the unit";
    fs::path fakeBin = host.Root() / "fakebin";
    fs::path called = host.Root() / "systemctl.args";
    fs::create_directories(fakeBin);
    std::ofstream(fakeBin / "systemctl") << "#!/bin/sh\necho \"$*\" >>" << called.string() << "\n";
    fs::permissions(fakeBin / "systemctl", fs::perms::owner_all);
    SearchedFirst path(fakeBin);
    host.AddFile("a/x", "served");
    ASSERT_TRUE(host.StartServing());
    ASSERT_TRUE(TestSupport::JoinCgroup(unit.Directory(), host.Service().Pid()));

    TessadHost::ToolResult handed = host.RunTessactl({"reload"});
    EXPECT_EQ(handed.exitCode, 0) << handed.output;
    EXPECT_THAT(handed.output, HasSubstr("runs as the systemd unit tessad.service"));
    EXPECT_EQ(ReadFileText(called), "reload --no-block tessad.service\n");

    fs::remove(called);
    host.Tessactl({"store", "set-repository", "--url", (host.Root() / "missing").string()});
    TessadHost::ToolResult refused = host.RunTessactl({"reload"});
    EXPECT_EQ(refused.exitCode, 1) << refused.output;
    EXPECT_THAT(refused.output, HasSubstr("non-accessible directory"));
    EXPECT_FALSE(fs::exists(called));

    host.Tessactl({"store", "set-repository", "--url", host.RepositoryDir().string()});
    std::vector<std::string> environment{"TESSAD_ROOT=" + host.Root().string(),
                                         std::string("PATH=") + std::getenv("PATH")};
    ChildProcess inside({"/bin/sh", "-c",
                         "echo $$ >" + (unit.Directory() / "cgroup.procs").string() + " && exec " +
                             TESSACTL_BINARY + " reload --wait 30"},
                        environment);
    EXPECT_EQ(inside.WaitForExit(), 0) << inside.Output();
    EXPECT_THAT(inside.Output(), HasSubstr("has reloaded"));
    EXPECT_FALSE(fs::exists(called));
    EXPECT_EQ(host.CountInLog("Received signal 1"), 1u);
    EXPECT_EQ(host.Fetch("/a/x").content, "served");
}

}  // namespace
}  // namespace Tessary::IntegrationTest

namespace Tessary::IntegrationTest {
namespace {

// A caller who can read the repository learns at once which part of a path is missing,
// instead of waiting minutes for the service's delayed answer; a present path is still asked.
TEST_F(TessadTest, GetNamesTheMissingComponentWithoutWaitingWhenTheRepositoryIsReadable) {
    host.AddFile("a/x", "present");
    ASSERT_TRUE(host.StartServing());
    struct Case {
        std::string path;
        std::string missing;
    };
    for (const Case& c :
         {Case{"/a/y", "\"y\" does not exist in " + host.RepositoryDir().string() + "/a/"},
          Case{"/b/x", "\"b\" does not exist in " + host.RepositoryDir().string() + "/"},
          Case{"/a/", "\"metadata.json\" does not exist in "}}) {
        auto started = std::chrono::steady_clock::now();
        TessadHost::ToolResult result =
            host.RunTessactl({"get", c.path, "--socket", host.SocketPath(), "--timeout", "20"});
        EXPECT_EQ(result.exitCode, 4) << c.path << ": " << result.output;
        EXPECT_NE(result.output.find(c.missing), std::string::npos) << result.output;
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15)) << c.path;
    }
    EXPECT_EQ(host.Tessactl({"get", "/a/x", "--socket", host.SocketPath()}), "present");
    EXPECT_EQ(host.CountInLog("Slowing down response"), 0u);
}

}  // namespace
}  // namespace Tessary::IntegrationTest
