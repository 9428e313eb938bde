// Runs the built tessactl under a temporary TESSAD_ROOT, as an operator would.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/configstore/configStore.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using VarnConfigStore::ConfigStore;
using VarnConfigStore::ConfigStoreObjectId;

const ConfigStoreObjectId kTessaryId("tessary", "system", "varn");

struct Result {
    int status = -1;
    std::string out;
    std::string err;
};

std::string ReadFile(const fs::path& path) {
    std::ifstream file(path);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

// A `sleep` child standing in for the service; killed and reaped if a test leaves it running.
class Sleeper {
  public:
    // A blocked signal stays pending and never ends the process.
    explicit Sleeper(int blockedSignal = 0) {
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t mask;
        sigemptyset(&mask);
        if (blockedSignal != 0)
            sigaddset(&mask, blockedSignal);
        posix_spawnattr_setsigmask(&attributes, &mask);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
        char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("30"), nullptr};
        EXPECT_EQ(posix_spawnp(&pid, "sleep", nullptr, &attributes, argv, environ), 0);
        posix_spawnattr_destroy(&attributes);
    }
    ~Sleeper() {
        if (status)
            return;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }

    bool Running() {
        if (status)
            return false;
        int raw = 0;
        if (waitpid(pid, &raw, WNOHANG) != pid)
            return true;
        status = raw;
        return false;
    }
    // The signal that ended the process, 0 when it exited by itself.
    int TerminatingSignal() {
        int raw = 0;
        EXPECT_EQ(waitpid(pid, &raw, 0), pid);
        status = raw;
        return WIFSIGNALED(raw) ? WTERMSIG(raw) : 0;
    }

    pid_t pid = -1;

  private:
    std::optional<int> status;
};

class TessactlTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "tessactl.XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        root = dir / "root";
        fs::create_directory(root);
    }
    void TearDown() override { fs::remove_all(dir); }

    // Runs tessactl with TESSAD_ROOT set to `root`, as the user `uid` when given.
    Result Run(const std::vector<std::string>& args, std::optional<uid_t> uid = std::nullopt) {
        std::vector<std::string> environment{"TESSAD_ROOT=" + root.string()};
        for (char** entry = environ; *entry != nullptr; ++entry) {
            if (std::string_view(*entry).rfind("TESSAD_ROOT=", 0) != 0) {
                environment.emplace_back(*entry);
            }
        }
        std::vector<std::string> command{tessactl.string()};
        command.insert(command.end(), args.begin(), args.end());
        const fs::path outPath = dir / "stdout";
        const fs::path errPath = dir / "stderr";
        std::vector<char*> argv = Pointers(command);
        std::vector<char*> envp = Pointers(environment);

        pid_t pid = fork();
        if (pid == 0) {
            int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
                _exit(126);
            if (uid && (setgroups(0, nullptr) != 0 || setgid(*uid) != 0 || setuid(*uid) != 0)) {
                _exit(126);
            }
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        Result result;
        int raw = 0;
        EXPECT_EQ(waitpid(pid, &raw, 0), pid);
        EXPECT_TRUE(WIFEXITED(raw)) << "tessactl died: " << raw;
        result.status = WEXITSTATUS(raw);
        result.out = ReadFile(outPath);
        result.err = ReadFile(errPath);
        return result;
    }

    fs::path DefaultStorePath() const { return root / "var/lib/corvane/configstore/store.db"; }
    fs::path PidFile() const { return root / "var/run/corvane/tessad.PID"; }

    std::shared_ptr<ConfigStore> Store(const fs::path& path) {
        std::string error;
        auto store = ConfigStore::Open(path, error);
        EXPECT_NE(store, nullptr) << error;
        return store;
    }
    json StoredObject(const fs::path& path) {
        auto object = Store(path)->GetCurrentObject(kTessaryId);
        return object ? object->Json() : json();
    }
    json StoredObject() { return StoredObject(DefaultStorePath()); }

    void WritePidFile(const std::string& content) {
        fs::create_directories(PidFile().parent_path());
        std::ofstream(PidFile()) << content;
    }

    fs::path dir;
    fs::path root;
    fs::path tessactl = TESSACTL_PATH;

  private:
    static std::vector<char*> Pointers(std::vector<std::string>& strings) {
        std::vector<char*> pointers;
        for (std::string& s : strings)
            pointers.push_back(s.data());
        pointers.push_back(nullptr);
        return pointers;
    }
};

TEST_F(TessactlTest, StoreEditsBuildTheServiceObject) {
    struct Step {
        std::vector<std::string> args;
        const char* expected;
    };
    const Step steps[] = {
        {{"store", "set-repository", "--url", "ds:///first"},
         R"({"repositories":[{"url":"ds:///first"}]})"},
        {{"store", "add-repository", "--url", "/second", "--type", "SHARED_DATASTORE"},
         R"({"repositories":[{"url":"ds:///first"},{"url":"/second","type":"SHARED_DATASTORE"}]})"},
        {{"store", "add-repository", "--url", "/third", "--type", "shared_datastore"},
         R"({"repositories":[{"url":"ds:///first"},{"url":"/second","type":"SHARED_DATASTORE"},
            {"url":"/third","type":"shared_datastore"}]})"},
        {{"store", "set-cache-size", "1048576"},
         R"({"repositories":[{"url":"ds:///first"},{"url":"/second","type":"SHARED_DATASTORE"},
            {"url":"/third","type":"shared_datastore"}],"service":{"cache_size":1048576}})"},
        {{"store", "set-repository", "--url", "ds:///only", "--type", "CONTENT_LIBRARY_PUBLISHED"},
         R"({"repositories":[{"url":"ds:///only","type":"CONTENT_LIBRARY_PUBLISHED"}],
            "service":{"cache_size":1048576}})"},
        {{"store", "set-cache-size", "9223372036854775807"},
         R"({"repositories":[{"url":"ds:///only","type":"CONTENT_LIBRARY_PUBLISHED"}],
            "service":{"cache_size":9223372036854775807}})"},
        {{"store", "clear-repositories"}, R"({"service":{"cache_size":9223372036854775807}})"},
        {{"store", "unset-cache-size"}, R"({})"},
        {{"store", "unset-cache-size"}, R"({})"},
        {{"store", "add-repository", "--url", "ds:///again"},
         R"({"repositories":[{"url":"ds:///again"}]})"},
    };
    for (const Step& step : steps) {
        Result result = Run(step.args);
        ASSERT_EQ(result.status, 0) << step.args[1] << ": " << result.err;
        EXPECT_EQ(StoredObject(), json::parse(step.expected)) << step.args[1];
    }
}

TEST_F(TessactlTest, EditsRefuseToReplaceAMemberOfAnotherType) {
    const json document{{"repositories", "x"}, {"service", 5}};
    Store(DefaultStorePath())->PutCurrentObject(kTessaryId, document);
    struct Case {
        std::vector<std::string> args;
        const char* error;
    };
    const Case cases[] = {
        {{"store", "set-cache-size", "1"}, "member \"service\" is number, not object"},
        {{"store", "add-repository", "--url", "/a"},
         "member \"repositories\" is string, not array"},
    };
    for (const Case& c : cases) {
        Result result = Run(c.args);
        EXPECT_EQ(result.status, 1) << c.args[1];
        EXPECT_THAT(result.err, HasSubstr(c.error));
    }
    EXPECT_EQ(StoredObject(), document);
}

TEST_F(TessactlTest, ShowDescribesWhatTheServiceReads) {
    Result noStore = Run({"store", "show"});
    EXPECT_EQ(noStore.status, 1);
    EXPECT_EQ(noStore.err,
              "tessactl: no configuration store at " + DefaultStorePath().string() + "\n");

    auto store = Store(DefaultStorePath());
    Result noObject = Run({"store", "show"});
    EXPECT_EQ(noObject.status, 0) << noObject.err;
    EXPECT_EQ(noObject.out,
              "No tessary object (tessary/system/varn) in " + DefaultStorePath().string() + "\n");
    EXPECT_EQ(Run({"store", "show", "--json"}).out, "null\n");

    const json document = json::parse(R"({
        "repositories": [{"url": "ds:///x", "type": "SHARED_DATASTORE"}, "stray", {"url": "/y"}],
        "service": {"cache_size": 1572864}})");
    store->PutCurrentObject(kTessaryId, document);
    Result shown = Run({"store", "show"});
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(shown.out, "Configuration store: " + DefaultStorePath().string() +
                             "\n"
                             "Object: tessary/system/varn\n"
                             "Repositories:\n"
                             "  [0] url=ds:///x type=SHARED_DATASTORE\n"
                             "  [1] url=/y type=(default SHARED_DATASTORE)\n"
                             "Cache size: 1572864 bytes (1.50 MiB)\n");
    EXPECT_EQ(json::parse(Run({"store", "show", "--json"}).out), document);

    store->PutCurrentObject(kTessaryId, json::object());
    EXPECT_THAT(Run({"store", "show"}).out,
                HasSubstr("Repositories: none\n"
                          "Cache size: not set (service default 536870912 bytes)\n"));
    store->PutCurrentObject(kTessaryId, json{{"service", {{"cache_size", "big"}}}});
    EXPECT_THAT(Run({"store", "show"}).out,
                HasSubstr("Cache size: invalid value \"big\" (not a 64-bit integer)\n"));
}

// The unit's start condition: exactly 0 when the service would find a repository, 1 otherwise,
// and a missing store stays missing.
TEST_F(TessactlTest, HasRepositoryAnswersWhetherTheServiceWouldFindOne) {
    Result noStore = Run({"store", "has-repository"});
    EXPECT_EQ(noStore.status, 1);
    EXPECT_THAT(noStore.err, HasSubstr("no configuration store at " + DefaultStorePath().string()));
    EXPECT_FALSE(fs::exists(DefaultStorePath()));

    auto store = Store(DefaultStorePath());
    EXPECT_EQ(Run({"store", "has-repository"}).status, 1) << "no object";
    struct Case {
        const char* document;
        int status;
    };
    const Case cases[] = {
        {R"({})", 1},
        {R"({"service": {"cache_size": 5}})", 1},
        {R"({"repositories": []})", 1},
        {R"({"repositories": ["ds:///not-an-object"]})", 1},
        {R"({"repositories": [{"type": "SHARED_DATASTORE"}]})", 1},
        {R"({"repositories": [{"url": ""}]})", 1},
        {R"({"repositories": [{"url": 7}]})", 1},
        {R"({"repositories": [{"url": "ds:///r"}]})", 0},
        {R"({"repositories": ["stray", {"url": "/r", "type": "SHARED_DATASTORE"}]})", 0},
    };
    for (const Case& c : cases) {
        store->PutCurrentObject(kTessaryId, json::parse(c.document));
        Result result = Run({"store", "has-repository"});
        EXPECT_EQ(result.status, c.status) << c.document << ": " << result.err;
        if (c.status == 1) {
            EXPECT_THAT(result.err, HasSubstr("tessactl store set-repository")) << c.document;
        }
    }

    fs::path other = dir / "other.db";
    ASSERT_EQ(Run({"store", "set-repository", "--url", "/o", "--store", other.string()}).status, 0);
    store->PutCurrentObject(kTessaryId, json::object());
    EXPECT_EQ(Run({"store", "has-repository", "--store", other.string()}).out, "Repository: /o\n");
}

TEST_F(TessactlTest, BadCacheSizesAreRejected) {
    ASSERT_EQ(Run({"store", "set-cache-size", "100"}).status, 0);
    for (const char* bad : {"-1", "abc", "1.5", "", "+5", " 5", "5 ", "0x10", "9223372036854775808",
                            "99999999999999999999999"}) {
        Result result = Run({"store", "set-cache-size", bad});
        EXPECT_NE(result.status, 0) << '"' << bad << '"';
        EXPECT_THAT(result.err, HasSubstr("expected a non-negative integer number of bytes"))
            << '"' << bad << '"' << result.err;
    }
    EXPECT_EQ(StoredObject(), json::parse(R"({"service":{"cache_size":100}})"));
    EXPECT_EQ(Run({"store", "set-cache-size", "0"}).status, 0);
    EXPECT_EQ(StoredObject(), json::parse(R"({"service":{"cache_size":0}})"));
}

TEST_F(TessactlTest, StoreOptionSelectsAnotherDatabase) {
    const fs::path other = dir / "elsewhere" / "other.db";
    ASSERT_EQ(Run({"store", "set-repository", "--url", "/r", "--store", other.string()}).status, 0);
    EXPECT_EQ(StoredObject(other), json::parse(R"({"repositories":[{"url":"/r"}]})"));
    EXPECT_FALSE(fs::exists(DefaultStorePath()));
    EXPECT_THAT(Run({"store", "show", "--store", other.string()}).out, HasSubstr("url=/r"));
}

TEST_F(TessactlTest, UsageErrors) {
    EXPECT_NE(Run({}).status, 0);
    EXPECT_NE(Run({"store"}).status, 0);
    Result missingUrl = Run({"store", "set-repository"});
    EXPECT_NE(missingUrl.status, 0);
    EXPECT_THAT(missingUrl.err, HasSubstr("--url"));
    EXPECT_NE(Run({"stop", "--wait", "-1"}).status, 0);
    EXPECT_NE(Run({"frobnicate"}).status, 0);

    Result help = Run({"store", "add-repository", "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_THAT(help.out, HasSubstr("--store"));
    EXPECT_THAT(help.out, HasSubstr("--type"));
}

TEST_F(TessactlTest, SignalsNeedAPidFile) {
    for (const char* command : {"reload", "stop"}) {
        Result result = Run({command});
        EXPECT_EQ(result.status, 1) << command;
        EXPECT_EQ(result.err, "tessactl: tessad does not seem to be running: no PID file at " +
                                  PidFile().string() + "\n");
    }
}

TEST_F(TessactlTest, PidFileMustHoldAProcessId) {
    for (const char* content : {"", "abc", "0", "-5", "12x", "99999999999", "1 2", "+12"}) {
        WritePidFile(content);
        Result result = Run({"reload"});
        EXPECT_EQ(result.status, 1) << '"' << content << '"';
        EXPECT_THAT(result.err, HasSubstr("does not hold a process id")) << result.err;
    }
}

TEST_F(TessactlTest, ReloadAndStopSignalTheProcess) {
    struct Case {
        std::vector<std::string> args;
        int signal;
    };
    const Case cases[] = {
        {{"reload"}, SIGHUP}, {{"stop"}, SIGTERM}, {{"stop", "--wait", "10"}, SIGTERM}};
    for (const Case& c : cases) {
        Sleeper service;
        WritePidFile(std::to_string(service.pid));
        Result result = Run(c.args);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_THAT(result.out, HasSubstr("Sent " + std::string("SIG") + sigabbrev_np(c.signal)));
        EXPECT_EQ(service.TerminatingSignal(), c.signal) << c.args[0];
    }
}

TEST_F(TessactlTest, StopWaitReportsAProcessThatDoesNotExit) {
    Sleeper service(SIGTERM);
    WritePidFile(std::to_string(service.pid) + "\n");
    Result result = Run({"stop", "--wait", "1"});
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.err, HasSubstr("is still running 1 s after SIGTERM")) << result.err;
    EXPECT_TRUE(service.Running());
}

// The reload that finishes (a new PID file) is shown against the real service; here, the two
// ways a wait ends without it.
TEST_F(TessactlTest, ReloadWaitReportsAServiceThatEndsOrNeverFinishes) {
    Sleeper ends;
    WritePidFile(std::to_string(ends.pid));
    Result ended = Run({"reload", "--wait", "10"});
    EXPECT_EQ(ended.status, 1);
    EXPECT_THAT(ended.err, HasSubstr("ended during the reload")) << ended.err;
    EXPECT_EQ(ends.TerminatingSignal(), SIGHUP);

    Sleeper busy(SIGHUP);
    WritePidFile(std::to_string(busy.pid));
    Result unfinished = Run({"reload", "--wait", "1"});
    EXPECT_EQ(unfinished.status, 1);
    EXPECT_THAT(unfinished.err, HasSubstr("has not finished reloading 1 s after SIGHUP"))
        << unfinished.err;
    EXPECT_TRUE(busy.Running());
}

TEST_F(TessactlTest, StalePidFile) {
    Sleeper gone;
    kill(gone.pid, SIGKILL);
    ASSERT_EQ(gone.TerminatingSignal(), SIGKILL);
    WritePidFile(std::to_string(gone.pid));
    for (const char* command : {"reload", "stop"}) {
        Result result = Run({command});
        EXPECT_EQ(result.status, 1) << command;
        EXPECT_THAT(result.err, HasSubstr("stale PID file " + PidFile().string())) << result.err;
    }
}

// True when every directory above `path` lets other users through, so that they can reach it.
bool OthersCanReach(const fs::path& path) {
    for (fs::path at = path.parent_path(); !at.empty(); at = at.parent_path()) {
        if ((fs::status(at).permissions() & fs::perms::others_exec) == fs::perms::none)
            return false;
        if (at == at.root_path())
            break;
    }
    return true;
}

TEST_F(TessactlTest, SignallingAnotherUsersProcessIsRefused) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run tessactl as another user";
    Sleeper service;
    WritePidFile(std::to_string(service.pid));
    for (const fs::path& path :
         {dir, root, root / "var", root / "var/run", PidFile().parent_path()}) {
        fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    }
    // The build tree may sit below a home directory that other users cannot enter.
    tessactl = dir / "tessactl";
    fs::copy_file(TESSACTL_PATH, tessactl);
    if (!OthersCanReach(tessactl))
        GTEST_SKIP() << "another user cannot reach " << tessactl << " to run it";
    const uid_t nobody = 65534;
    Result result = Run({"reload"}, nobody);
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.err, HasSubstr("Operation not permitted")) << result.err;
    EXPECT_TRUE(service.Running());
}

}  // namespace
