// Runs the built tessactl under a temporary TESSAD_ROOT, as an operator would.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/configstore/configStore.h"
#include "tests/support/unitCgroup.h"

// Used as the child environment when a Sleeper gets no environment of its own, and copied by Run.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Tessary::TestSupport::JoinCgroup;
using Tessary::TestSupport::UnitCgroup;
using ::testing::HasSubstr;
using VarnConfigStore::ConfigStore;
using VarnConfigStore::ConfigStoreObjectId;

// The id under which tessactl reads and writes the object; show prints it as tessary/system/varn.
const ConfigStoreObjectId kTessaryId("tessary", "system", "varn");

struct Result {
    // Keeps -1 unless Run sets it from the child's exit status.
    int status = -1;
    std::string out;
    std::string err;
};

// An unreadable file gives an empty string, which compares equal to an empty expectation.
std::string ReadFile(const fs::path& path) {
    std::ifstream file(path);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

// A `sleep` child; killed and reaped if a test leaves it running. Run from a copy named tessad
// with the test's TESSAD_ROOT, it stands in for the service.
class Sleeper {
  public:
    struct Options {
        std::string program = "sleep";
        std::vector<std::string> environment;
        // A blocked signal stays pending and never ends the process.
        int blockedSignal = 0;
    };

    Sleeper() : Sleeper(Options{}) {}
    // The signal mask is set explicitly with POSIX_SPAWN_SETSIGMASK, so the child does not inherit
    // the test thread's mask; only blockedSignal, when nonzero, is blocked.
    explicit Sleeper(const Options& options) {
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t mask;
        sigemptyset(&mask);
        if (options.blockedSignal != 0)
            sigaddset(&mask, options.blockedSignal);
        posix_spawnattr_setsigmask(&attributes, &mask);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
        std::string program = options.program;
        // The child runs as "program 30", whatever the program's name.
        char* argv[] = {program.data(), const_cast<char*>("30"), nullptr};
        // Copied because data() on the copies gives the non-const char pointers that posix_spawnp
        // takes.
        std::vector<std::string> environment = options.environment;
        std::vector<char*> envp;
        for (std::string& entry : environment)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        EXPECT_EQ(posix_spawnp(&pid, program.c_str(), nullptr, &attributes, argv,
                               options.environment.empty() ? environ : envp.data()),
                  0);
        posix_spawnattr_destroy(&attributes);
    }
    // A process already reaped is left alone; one still running is killed and reaped, so no child
    // outlives the test.
    ~Sleeper() {
        if (status)
            return;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }

    bool Running() {
        // Once the status is recorded the process has been reaped, so waitpid is not called on its
        // pid again.
        if (status)
            return false;
        int raw = 0;
        // WNOHANG returns 0 while the child runs, so anything other than pid means it is still
        // running.
        if (waitpid(pid, &raw, WNOHANG) != pid)
            return true;
        status = raw;
        return false;
    }
    // The signal that ended the process, 0 when it exited by itself.
    int TerminatingSignal() {
        int raw = 0;
        // Blocks until the process ends, then records the status so the destructor leaves it
        // alone.
        EXPECT_EQ(waitpid(pid, &raw, 0), pid);
        status = raw;
        return WIFSIGNALED(raw) ? WTERMSIG(raw) : 0;
    }

    pid_t pid = -1;

  private:
    // The raw wait status once the process has been reaped; empty while it may still be running.
    std::optional<int> status;
};

class TessactlTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Each test gets its own directory: root is used as TESSAD_ROOT, while the output files
        // and the copied programs sit beside it in dir.
        std::string pattern = (fs::temp_directory_path() / "tessactl.XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        root = dir / "root";
        fs::create_directory(root);
    }
    void TearDown() override { fs::remove_all(dir); }

    // Runs tessactl with TESSAD_ROOT set to `root`, as the user `uid` when given.
    Result Run(const std::vector<std::string>& args, std::optional<uid_t> uid = std::nullopt) {
        // TESSAD_ROOT comes first, PATH gets searchFirst prepended when that is set, and the loop
        // below copies the rest of the environment except those two, so neither appears twice.
        std::vector<std::string> environment{"TESSAD_ROOT=" + root.string()};
        if (!searchFirst.empty())
            environment.push_back("PATH=" + searchFirst.string() + ":" + getenv("PATH"));
        for (char** entry = environ; *entry != nullptr; ++entry) {
            std::string_view variable(*entry);
            if (!variable.starts_with("TESSAD_ROOT=") &&
                !(variable.starts_with("PATH=") && !searchFirst.empty())) {
                environment.emplace_back(*entry);
            }
        }
        std::vector<std::string> command{tessactl.string()};
        command.insert(command.end(), args.begin(), args.end());
        // Output goes to files in dir that each run truncates, so a result holds only that run's
        // output.
        const fs::path outPath = dir / "stdout";
        const fs::path errPath = dir / "stderr";
        // Built before fork; the pointers point into command and environment, which stay unchanged
        // until the child has called execve.
        std::vector<char*> argv = Pointers(command);
        std::vector<char*> envp = Pointers(environment);

        pid_t pid = fork();
        if (pid == 0) {
            int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            // 126 marks a failure to set up the child and 127 an execve that returned, so either
            // shows in the exit status rather than passing unnoticed.
            if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
                _exit(126);
            // Groups are dropped and the group id set before setuid, since after giving up root
            // the process can no longer change them; the uid is also used as the group id.
            if (uid && (setgroups(0, nullptr) != 0 || setgid(*uid) != 0 || setuid(*uid) != 0)) {
                _exit(126);
            }
            // Joined in the child before execve, so tessactl starts inside that cgroup.
            if (!joinCgroup.empty() && !JoinCgroup(joinCgroup, getpid()))
                _exit(126);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        Result result;
        int raw = 0;
        EXPECT_EQ(waitpid(pid, &raw, 0), pid);
        // A tessactl killed by a signal fails the test here; WEXITSTATUS is then not meaningful.
        EXPECT_TRUE(WIFEXITED(raw)) << "tessactl died: " << raw;
        result.status = WEXITSTATUS(raw);
        result.out = ReadFile(outPath);
        result.err = ReadFile(errPath);
        return result;
    }

    fs::path DefaultStorePath() const { return root / "var/lib/corvane/configstore/store.db"; }
    fs::path PidFile() const { return root / "var/run/corvane/tessad.PID"; }

    // Callers create the default store through this before tessactl has made it, for example in
    // ShowDescribesWhatTheServiceReads, and then expect tessactl to find it.
    std::shared_ptr<ConfigStore> Store(const fs::path& path) {
        std::string error;
        auto store = ConfigStore::Open(path, error);
        EXPECT_NE(store, nullptr) << error;
        return store;
    }
    json StoredObject(const fs::path& path) {
        auto object = Store(path)->GetCurrentObject(kTessaryId);
        // A default json (null) when the store has no object, which never equals a stored
        // document.
        return object ? object->Json() : json();
    }
    json StoredObject() { return StoredObject(DefaultStorePath()); }

    // A process that passes for this root's tessad: `sleep` under that name, with this root.
    Sleeper::Options StandIn(int blockedSignal = 0) {
        // The copy is made once per test and reused by later calls in the same test.
        fs::path program = dir / "bin" / "tessad";
        if (!fs::exists(program)) {
            fs::create_directories(program.parent_path());
            fs::copy_file(SleepProgram(), program);
        }
        // The child's environment holds only TESSAD_ROOT, set to this root, which is what makes
        // tessactl take it for this root's tessad.
        Sleeper::Options options{program.string(), {"TESSAD_ROOT=" + root.string()}, blockedSignal};
        return options;
    }

    void WritePidFile(const std::string& content) {
        fs::create_directories(PidFile().parent_path());
        std::ofstream(PidFile()) << content;
    }

    fs::path dir;
    fs::path root;
    // The build passes the tessactl binary's path as TESSACTL_PATH; one test replaces it with a
    // copy.
    fs::path tessactl = TESSACTL_PATH;
    // Searched for programs before the inherited PATH, when set.
    fs::path searchFirst;
    // The cgroup directory tessactl runs in, when set.
    fs::path joinCgroup;

  private:
    static fs::path SleepProgram() {
        // The first sleep found in /usr/bin or /bin; with neither, the test fails and an empty
        // path is returned.
        for (const char* directory : {"/usr/bin", "/bin"}) {
            fs::path candidate = fs::path(directory) / "sleep";
            if (fs::exists(candidate))
                return candidate;
        }
        ADD_FAILURE() << "no sleep program";
        return {};
    }

    // Pointers into strings, ending in nullptr as execve requires; strings must stay alive and
    // unchanged while they are used.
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
         R"({"repositories":[{"url":"ds:///first"},{"url":"ds:///second","type":"SHARED_DATASTORE"}]})"},
        {{"store", "set-cache-size", "1048576"},
         R"({"repositories":[{"url":"ds:///first"},{"url":"ds:///second","type":"SHARED_DATASTORE"}],
            "service":{"cache_size":1048576}})"},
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
    // Members of the wrong type: each edit must fail with status 1 rather than replace them, and
    // the object must stay as it was.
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
    // Three states in turn: no store, a store with no object, and a stored object.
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
    // A cache size that is not an integer is reported by show rather than failing it.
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
    // has-repository does not create the store it looks for.
    EXPECT_FALSE(fs::exists(DefaultStorePath()));

    auto store = Store(DefaultStorePath());
    EXPECT_EQ(Run({"store", "has-repository"}).status, 1) << "no object";
    struct Case {
        const char* document;
        int status;
    };
    // Status 0 only when some entry is an object whose url is a non-empty string; a stray entry
    // before such an object does not change that.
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
            // Every negative answer tells the operator which command would give the service a
            // repository.
            EXPECT_THAT(result.err, HasSubstr("tessactl store set-repository")) << c.document;
        }
    }

    fs::path other = dir / "other.db";
    ASSERT_EQ(Run({"store", "set-repository", "--url", "/o", "--store", other.string()}).status, 0);
    store->PutCurrentObject(kTessaryId, json::object());
    EXPECT_EQ(Run({"store", "has-repository", "--store", other.string()}).out,
              "Repository: ds:///o\n");
}

TEST_F(TessactlTest, BadCacheSizesAreRejected) {
    // A valid value is stored first, so the check after the loop shows that no rejected value
    // touched it.
    ASSERT_EQ(Run({"store", "set-cache-size", "100"}).status, 0);
    // Rejected: a sign, letters, a fraction, an empty string, spaces, hex, and
    // 9223372036854775808, one past the 64-bit limit.
    for (const char* bad : {"-1", "abc", "1.5", "", "+5", " 5", "5 ", "0x10", "9223372036854775808",
                            "99999999999999999999999"}) {
        Result result = Run({"store", "set-cache-size", bad});
        EXPECT_NE(result.status, 0) << '"' << bad << '"';
        EXPECT_THAT(result.err, HasSubstr("expected a non-negative integer number of bytes"))
            << '"' << bad << '"' << result.err;
    }
    EXPECT_EQ(StoredObject(), json::parse(R"({"service":{"cache_size":100}})"));
    // Zero is accepted as a size.
    EXPECT_EQ(Run({"store", "set-cache-size", "0"}).status, 0);
    EXPECT_EQ(StoredObject(), json::parse(R"({"service":{"cache_size":0}})"));
}

TEST_F(TessactlTest, StoreOptionSelectsAnotherDatabase) {
    const fs::path other = dir / "elsewhere" / "other.db";
    ASSERT_EQ(Run({"store", "set-repository", "--url", "/r", "--store", other.string()}).status, 0);
    EXPECT_EQ(StoredObject(other), json::parse(R"({"repositories":[{"url":"ds:///r"}]})"));
    // The default store is not created when --store names another.
    EXPECT_FALSE(fs::exists(DefaultStorePath()));
    EXPECT_THAT(Run({"store", "show", "--store", other.string()}).out, HasSubstr("url=ds:///r"));
}

// A command line that does not parse ends with 2 and a hint to the help of the command it
// reached, with nothing done.
TEST_F(TessactlTest, UsageErrorsExitWithTwoAndAHint) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
        const char* hint;
    };
    const Case cases[] = {
        {{}, "A subcommand is required", "Run \"tessactl --help\" for usage."},
        {{"frobnicate"}, "frobnicate", "Run \"tessactl --help\" for usage."},
        {{"store"}, "A subcommand is required", "Run \"tessactl store --help\" for usage."},
        {{"store", "set-repository"},
         "--url is required",
         "Run \"tessactl store set-repository --help\" for usage."},
        {{"stop", "--wait", "-1"}, "--wait", "Run \"tessactl stop --help\" for usage."},
        {{"reload", "--bogus"}, "--bogus", "Run \"tessactl reload --help\" for usage."},
    };
    for (const Case& c : cases) {
        Result result = Run(c.args);
        std::string shown = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_EQ(result.status, 2) << shown << ": " << result.err;
        EXPECT_THAT(result.err, HasSubstr(c.message)) << shown;
        EXPECT_THAT(result.err, ::testing::EndsWith(std::string(c.hint) + "\n")) << shown;
        // Exactly two lines: the message, then the hint.
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 2) << result.err;
    }
    // None of the usage errors created the store.
    EXPECT_FALSE(fs::exists(DefaultStorePath()));

    Result help = Run({"store", "add-repository", "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_THAT(help.out, HasSubstr("--store"));
    EXPECT_THAT(help.out, HasSubstr("--type"));
    Result version = Run({"--version"});
    EXPECT_EQ(version.status, 0) << version.err;
    // Checks only the form of the version line, three dot-separated numbers, not its value.
    EXPECT_THAT(version.out, ::testing::MatchesRegex("tessactl [0-9]+\\.[0-9]+\\.[0-9]+\n"));
}

// The service reads only "ds://" and an absolute path, or an absolute path, and types it knows;
// anything else is refused before the store is touched, and the URL is stored as "ds://" and
// the path.
TEST_F(TessactlTest, SetRepositoryTakesOnlyWhatTheServiceCanUse) {
    // A valid repository stored first; the check after the loops shows that no refused case
    // changed it.
    ASSERT_EQ(Run({"store", "set-repository", "--url", "/kept"}).status, 0);
    const json kept = json::parse(R"({"repositories":[{"url":"ds:///kept"}]})");
    ASSERT_EQ(StoredObject(), kept);
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {{"--url", "relative/path"}, "expected \"ds://\" followed by an absolute path"},
        {{"--url", "ds://relative/path"}, "got \"ds://relative/path\""},
        {{"--url", "ds://"}, "got \"ds://\""},
        {{"--url", ""}, "an absolute path"},
        {{"--url", "file:///x"}, "got \"file:///x\""},
        {{"--url", "/x", "--type", "BOGUS"}, "unknown repository type \"BOGUS\""},
        {{"--url", "/x", "--type", "shared_datastore"}, "unknown repository type"},
        {{"--url", "/x", "--type", ""}, "unknown repository type \"\""},
    };
    // Every case runs against both commands, which share the same checks and exit with 2 as usage
    // errors.
    for (const char* command : {"set-repository", "add-repository"}) {
        for (const Case& c : cases) {
            std::vector<std::string> args{"store", command};
            args.insert(args.end(), c.args.begin(), c.args.end());
            Result result = Run(args);
            EXPECT_EQ(result.status, 2) << command << " " << c.args[1] << ": " << result.err;
            EXPECT_THAT(result.err, HasSubstr(c.message)) << command << " " << c.args[1];
        }
    }
    EXPECT_EQ(StoredObject(), kept);

    // A trailing slash is stored as given.
    ASSERT_EQ(Run({"store", "set-repository", "--url", "ds:///a/b/", "--type",
                   "CONTENT_LIBRARY_PUBLISHED"})
                  .status,
              0);
    EXPECT_EQ(StoredObject(),
              json::parse(
                  R"({"repositories":[{"url":"ds:///a/b/","type":"CONTENT_LIBRARY_PUBLISHED"}]})"));
}

// The store takes the path whatever it is, but the operator hears at once why the service would
// refuse it; a usable directory draws no warning.
TEST_F(TessactlTest, SetRepositoryWarnsOfADirectoryTheServiceCannotUse) {
    const fs::path file = dir / "file";
    std::ofstream(file) << "not a directory";
    const fs::path usable = dir / "repository";
    fs::create_directory(usable);
    struct Case {
        fs::path path;
        const char* warning;  // none for a usable directory
    };
    // The store takes each path and exits 0; only the warning differs, and a usable directory
    // gives an empty stderr.
    for (const Case& c : {Case{dir / "missing", "does not exist"}, Case{file, "is not a directory"},
                          Case{usable, nullptr}}) {
        Result result = Run({"store", "set-repository", "--url", "ds://" + c.path.string()});
        EXPECT_EQ(result.status, 0) << c.path << ": " << result.err;
        EXPECT_EQ(StoredObject()["repositories"][0]["url"], "ds://" + c.path.string());
        if (c.warning == nullptr) {
            EXPECT_EQ(result.err, "") << c.path;
            continue;
        }
        EXPECT_THAT(result.err, HasSubstr("warning: the repository directory " + c.path.string() +
                                          " " + c.warning))
            << c.path;
    }
}

// The settings read only so that shared files load are marked, and only those.
TEST_F(TessactlTest, ConfigCheckMarksTheSettingsThatChangeNothing) {
    const fs::path repository = dir / "repository";
    fs::create_directory(repository);
    // A usable repository is set first, so the check has a valid store to report on.
    ASSERT_EQ(Run({"store", "set-repository", "--url", "ds://" + repository.string()}).status, 0);
    const fs::path config = dir / "config.xml";
    std::ofstream(config) << "<config><requestCount>8</requestCount></config>";
    Result result = Run({"config", "check", config.string()});
    ASSERT_EQ(result.status, 0) << result.err;
    struct Case {
        std::string setting;
        bool noEffect;
    };
    for (const Case& c :
         {Case{"repository", false}, Case{"udsPath", false}, Case{"accessLog", false},
          Case{"cacheSize", false}, Case{"requestCount", true}, Case{"queueSize", true},
          Case{"backoff", true}, Case{"CAFile", true}, Case{"mdCacheTTL", true}}) {
        std::istringstream lines(result.out);
        std::string line;
        // Finds the first line starting with the setting and a colon; when none does, getline
        // fails at the end, leaves line empty and the assertion below fails.
        while (std::getline(lines, line) && !line.starts_with(c.setting + ":")) {
        }
        ASSERT_TRUE(line.starts_with(c.setting + ":")) << c.setting << " missing: " << result.out;
        // Only the settings marked true must carry the note; the others must not.
        EXPECT_EQ(line.ends_with("(no effect on this service)"), c.noEffect) << line;
    }
}

// The cache directory is named before or after the sub-command, as the manual page shows it.
TEST_F(TessactlTest, CacheDirectoryIsTakenOnEitherSideOfTheSubcommand) {
    const fs::path cache = dir / "cache";
    fs::create_directories(cache);
    // --directory is accepted before and after verify, and after stats.
    const std::vector<std::string> commandLines[] = {
        {"cache", "--directory", cache.string(), "verify"},
        {"cache", "verify", "--directory", cache.string()},
        {"cache", "stats", "--directory", cache.string()},
    };
    for (const std::vector<std::string>& args : commandLines) {
        Result result = Run(args);
        EXPECT_EQ(result.status, 0) << args[1] << " " << args[2] << ": " << result.err;
    }
    // The empty cache directory made above gives a count of zero files.
    EXPECT_THAT(Run({"cache", "verify", "--directory", cache.string()}).out,
                HasSubstr("0 cache files checked"));
}

TEST_F(TessactlTest, SignalsNeedAPidFile) {
    for (const char* command : {"reload", "stop"}) {
        Result result = Run({command});
        // Exit status 3 with no PID file: nothing is signalled.
        EXPECT_EQ(result.status, 3) << command;
        EXPECT_EQ(result.err, "tessactl: tessad does not seem to be running: no PID file at " +
                                  PidFile().string() + "\n");
    }
}

TEST_F(TessactlTest, PidFileMustHoldAProcessId) {
    // Rejected: empty, letters, zero, a negative number, trailing characters, a number too large,
    // two numbers and a leading plus sign.
    for (const char* content : {"", "abc", "0", "-5", "12x", "99999999999", "1 2", "+12"}) {
        WritePidFile(content);
        Result result = Run({"reload"});
        EXPECT_EQ(result.status, 3) << '"' << content << '"';
        EXPECT_THAT(result.err, HasSubstr("does not hold a process id")) << result.err;
    }
}

// Signal delivery; the check of the configuration before a reload is shown against the real
// service, and --force skips it here.
TEST_F(TessactlTest, ReloadAndStopSignalTheService) {
    struct Case {
        std::vector<std::string> args;
        int signal;
    };
    const Case cases[] = {
        {{"reload", "--force"}, SIGHUP}, {{"stop"}, SIGTERM}, {{"stop", "--wait", "10"}, SIGTERM}};
    for (const Case& c : cases) {
        // A new process for each case, since each case ends it with a signal.
        Sleeper service(StandIn());
        WritePidFile(std::to_string(service.pid));
        Result result = Run(c.args);
        EXPECT_EQ(result.status, 0) << result.err;
        // sigabbrev_np gives the name without its SIG prefix, so SIGHUP gives "HUP" and the
        // expected text "Sent SIGHUP".
        EXPECT_THAT(result.out, HasSubstr("Sent " + std::string("SIG") + sigabbrev_np(c.signal)));
        EXPECT_EQ(service.TerminatingSignal(), c.signal) << c.args[0];
    }
}

TEST_F(TessactlTest, StopWaitReportsAServiceThatDoesNotExit) {
    // SIGTERM is blocked in the child, so it stays pending and the process keeps running past the
    // wait.
    Sleeper service(StandIn(SIGTERM));
    // A trailing newline in the PID file is accepted.
    WritePidFile(std::to_string(service.pid) + "\n");
    Result result = Run({"stop", "--wait", "1"});
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.err, HasSubstr("is still running 1 s after SIGTERM")) << result.err;
    EXPECT_TRUE(service.Running());
}

// The reload that finishes (a new PID file) is shown against the real service; here, the two
// ways a wait ends without it.
TEST_F(TessactlTest, ReloadWaitReportsAServiceThatEndsOrNeverFinishes) {
    // Not blocked, so SIGHUP ends this process and the wait sees it gone.
    Sleeper ends(StandIn());
    WritePidFile(std::to_string(ends.pid));
    Result ended = Run({"reload", "--force", "--wait", "10"});
    EXPECT_EQ(ended.status, 1);
    EXPECT_THAT(ended.err, HasSubstr("ended during the reload")) << ended.err;
    EXPECT_EQ(ends.TerminatingSignal(), SIGHUP);

    // SIGHUP blocked: the process keeps running and never writes a new PID file, so the wait runs
    // out.
    Sleeper busy(StandIn(SIGHUP));
    WritePidFile(std::to_string(busy.pid));
    Result unfinished = Run({"reload", "--force", "--wait", "1"});
    EXPECT_EQ(unfinished.status, 1);
    EXPECT_THAT(unfinished.err, HasSubstr("has not finished reloading 1 s after SIGHUP"))
        << unfinished.err;
    EXPECT_TRUE(busy.Running());
}

// A PID file that outlived its service names a process that is gone, or one that is not this
// root's tessad: it is reported with what the process is and left alone, and nothing is
// signalled, whatever the options.
TEST_F(TessactlTest, StalePidFileSignalsNothing) {
    Sleeper gone;
    // Killed and reaped at once, so the PID file below names a process that has ended.
    kill(gone.pid, SIGKILL);
    ASSERT_EQ(gone.TerminatingSignal(), SIGKILL);
    // A plain sleep named sleep, not tessad.
    Sleeper unrelated;
    Sleeper::Options otherRoot = StandIn();
    // Same copied program, but with another root, so it passes for the tessad of that root.
    otherRoot.environment = {"TESSAD_ROOT=" + (dir / "elsewhere").string()};
    Sleeper elsewhere(otherRoot);
    struct Case {
        pid_t pid;
        std::string what;
    };
    const Case cases[] = {
        {gone.pid, "process " + std::to_string(gone.pid) + " does not exist"},
        {unrelated.pid, "process " + std::to_string(unrelated.pid) + " is sleep"},
        {elsewhere.pid,
         "is the tessad of another root (TESSAD_ROOT " + (dir / "elsewhere").string() + ")"},
    };
    const std::vector<std::string> commands[] = {
        {"stop"}, {"stop", "--wait", "1"}, {"reload"}, {"reload", "--force", "--wait", "1"}};
    for (const Case& c : cases) {
        WritePidFile(std::to_string(c.pid));
        for (const std::vector<std::string>& command : commands) {
            Result result = Run(command);
            EXPECT_EQ(result.status, 3) << command[0] << " " << c.what << ": " << result.err;
            EXPECT_THAT(result.err, HasSubstr(c.what)) << result.err;
            EXPECT_THAT(result.err, HasSubstr("stale PID file " + PidFile().string()));
            // The PID file keeps its content: a stale file is reported, not removed or rewritten.
            EXPECT_EQ(ReadFile(PidFile()), std::to_string(c.pid));
        }
    }
    EXPECT_TRUE(unrelated.Running());
    EXPECT_TRUE(elsewhere.Running());
}

// The lock the service holds for its life names this root's tessad for certain: a tessad that
// does not hold it is another root's, whatever its environment says.
TEST_F(TessactlTest, TheLockHolderIsThisRootsService) {
    Sleeper service(StandIn());
    WritePidFile(std::to_string(service.pid));
    // The lock file sits in the PID file's directory, which WritePidFile has created.
    fs::path lockFile = PidFile().parent_path() / "tessad.lock";
    int lock = open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(lock, 0);
    // The test process takes the lock itself, so the holder is getpid(), not the process the PID
    // file names, and tessactl refuses although that process looks like this root's tessad.
    ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"stop"}, {"reload", "--force"}}) {
        Result result = Run(command);
        EXPECT_EQ(result.status, 3) << command[0] << ": " << result.err;
        EXPECT_THAT(result.err, HasSubstr(lockFile.string() + " is held by process " +
                                          std::to_string(getpid())))
            << result.err;
    }
    EXPECT_TRUE(service.Running());
    // Closing the only descriptor releases the flock, after which stop goes ahead.
    close(lock);
    Result unlocked = Run({"stop"});
    EXPECT_EQ(unlocked.status, 0) << unlocked.err;
    EXPECT_EQ(service.TerminatingSignal(), SIGTERM);
}

// A service that systemd runs is stopped and reloaded through systemctl, or its restart policy
// undoes a stop; the reload that systemd itself runs inside the unit signals the service.
TEST_F(TessactlTest, UnderSystemdStopAndReloadGoThroughSystemctl) {
    UnitCgroup unit;
    // Without a cgroup to stand for the unit the test cannot run, so it is skipped rather than
    // failed.
    if (!unit.Made())
        GTEST_SKIP() << "cannot make a cgroup to stand for the unit";
    searchFirst = dir / "fakebin";
    fs::create_directories(searchFirst);
    fs::path called = dir / "systemctl.args";
    // A systemctl found first on PATH that appends its arguments to called and exits 7, so
    // tessactl's own status 7 shows it passed systemctl's status on.
    std::ofstream(searchFirst / "systemctl")
        << "#!/bin/sh\necho \"$*\" >>" << called.string() << "\nexit 7\n";
    // owner_all includes execute, so the script can be run.
    fs::permissions(searchFirst / "systemctl", fs::perms::owner_all);
    Sleeper service(StandIn());
    // The process is put in the unit's cgroup, so tessactl sees it as running under systemd.
    ASSERT_TRUE(JoinCgroup(unit.Directory(), service.pid));
    WritePidFile(std::to_string(service.pid));

    struct Case {
        std::vector<std::string> args;
        const char* systemctl;
    };
    const Case cases[] = {
        {{"stop"}, "stop --no-block tessad.socket tessad.service"},
        {{"stop", "--wait", "5"}, "stop tessad.socket tessad.service"},
    };
    for (const Case& c : cases) {
        fs::remove(called);
        Result result = Run(c.args);
        EXPECT_EQ(result.status, 7) << c.args[0] << ": " << result.err;
        EXPECT_THAT(result.out, HasSubstr("runs as the systemd unit tessad.service"));
        EXPECT_EQ(ReadFile(called), std::string(c.systemctl) + "\n");
    }
    // The systemctl here does nothing, so the process is still running after both stops.
    EXPECT_TRUE(service.Running());

    // A forced reload goes to the process directly, as a SIGHUP sent by other means would.
    Sleeper reloaded(StandIn());
    ASSERT_TRUE(JoinCgroup(unit.Directory(), reloaded.pid));
    WritePidFile(std::to_string(reloaded.pid));
    fs::remove(called);
    Result forced = Run({"reload", "--force"});
    EXPECT_EQ(forced.status, 0) << forced.err;
    // A forced reload never calls systemctl; the file of recorded arguments is not created.
    EXPECT_FALSE(fs::exists(called));
    EXPECT_EQ(reloaded.TerminatingSignal(), SIGHUP);

    // The unit's own commands run inside its cgroup: no hand-over, the signal goes.
    WritePidFile(std::to_string(service.pid));
    // Now tessactl itself runs in the unit's cgroup, so it signals directly instead of calling
    // systemctl.
    joinCgroup = unit.Directory();
    fs::remove(called);
    Result inside = Run({"stop"});
    EXPECT_EQ(inside.status, 0) << inside.err;
    EXPECT_FALSE(fs::exists(called));
    EXPECT_EQ(service.TerminatingSignal(), SIGTERM);
}

// True when every directory above `path` lets other users through, so that they can reach it.
bool OthersCanReach(const fs::path& path) {
    // Walks each parent up to the root; the explicit break is needed because the parent of "/" is
    // "/", which would never become empty.
    for (fs::path at = path.parent_path(); !at.empty(); at = at.parent_path()) {
        if ((fs::status(at).permissions() & fs::perms::others_exec) == fs::perms::none)
            return false;
        if (at == at.root_path())
            break;
    }
    return true;
}

TEST_F(TessactlTest, SignallingAnotherUsersProcessIsRefused) {
    // setuid to another user needs root, so otherwise the test is skipped.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run tessactl as another user";
    Sleeper service(StandIn());
    WritePidFile(std::to_string(service.pid));
    for (const fs::path& path :
         {dir, root, root / "var", root / "var/run", PidFile().parent_path()}) {
        // Read and search for others on each directory down to the PID file, so the other user can
        // read the PID file and reach this root.
        fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    }
    // The build tree may sit below a home directory that other users cannot enter.
    tessactl = dir / "tessactl";
    // The copy sits in dir, whose permissions were just opened to others.
    fs::copy_file(TESSACTL_PATH, tessactl);
    if (!OthersCanReach(tessactl))
        GTEST_SKIP() << "another user cannot reach " << tessactl << " to run it";
    const uid_t nobody = 65534;
    Result result = Run({"reload", "--force"}, nobody);
    // The other user's tessactl cannot signal the process: status 1 with the system's error text,
    // and the process keeps running.
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.err, HasSubstr("Operation not permitted")) << result.err;
    EXPECT_TRUE(service.Running());
}

}  // namespace
