#include "service/repository/repositoryPath.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/plinth/exception.h"
#include "platform/plinth/file.h"
#include "tests/unit/plinth/testSupport.h"

namespace Tessary {
namespace {

namespace fs = std::filesystem;
using Outcome = RepositoryEntry::Outcome;

void WriteFile(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

std::string ReadAll(Plinth::System::File& file) {
    std::string content;
    char buffer[256];
    while (size_t count = file.Read(buffer, sizeof buffer))
        content.append(buffer, count);
    return content;
}

// A repository with links of every kind beside a directory that must stay out of reach. The
// root is configured through a link of its own, as an operator may do.
class RepositoryPathTest : public ::testing::Test {
  protected:
    RepositoryPathTest() {
        WriteFile(real / "a/file", "inside a/file");
        WriteFile(real / "b/file", "inside b/file");
        fs::create_directories(real / "a/sub");
        WriteFile(top / "outside/secret", "secret");
        WriteFile(top / "repository2/file", "next door");
        fs::create_directory_symlink(real, configured);

        Link("a/relative-file", "file");
        Link("a/relative-up", "../b/file");
        Link("a/absolute-configured", configured.string() + "/b/file");
        Link("a/absolute-real", fs::canonical(real).string() + "/b/file");
        Link("a/absolute-trailing-slash", configured.string() + "/a/sub/");
        Link("relative-dir", "a");
        Link("absolute-dir", configured.string() + "/b");
        Link("chain-in-1", "chain-in-2");
        Link("chain-in-2", "a/relative-up");
        Link("a/out-absolute", (top / "outside/secret").string());
        Link("a/out-relative", "../../outside/secret");
        Link("out-dir-absolute", (top / "outside").string());
        Link("out-dir-relative", "../outside");
        Link("chain-out-1", "a/chain-out-2");
        Link("a/chain-out-2", "../out-dir-relative/secret");
        Link("out-sibling-prefix", (top / "repository2/file").string());
        Link("out-via-root-parent", configured.string() + "/../outside/secret");
        Link("a/dangling", "nothing");
        Link("loop-1", "loop-2");
        Link("loop-2", "loop-1");
    }

    void Link(const std::string& name, const std::string& target) const {
        fs::create_symlink(target, real / name);
    }

    PlinthTest::TempDir dir;
    fs::path top = dir.Path();
    fs::path real = top / "repository";
    fs::path configured = top / "configured-root";
    std::string root = configured.string() + "/";
};

struct ResolveCase {
    const char* below;
    Outcome outcome;
    const char* content;  // for a file found; nullptr for a directory found
    int error;            // for a missing entry
};

const ResolveCase kCases[] = {
    {"/a/file", Outcome::kFound, "inside a/file", 0},
    {"/a", Outcome::kFound, nullptr, 0},
    {"/", Outcome::kFound, nullptr, 0},
    {"/a/relative-file", Outcome::kFound, "inside a/file", 0},
    {"/a/relative-up", Outcome::kFound, "inside b/file", 0},
    {"/a/absolute-configured", Outcome::kFound, "inside b/file", 0},
    {"/a/absolute-real", Outcome::kFound, "inside b/file", 0},
    {"/a/absolute-trailing-slash", Outcome::kFound, nullptr, 0},
    {"/relative-dir/file", Outcome::kFound, "inside a/file", 0},
    {"/absolute-dir/file", Outcome::kFound, "inside b/file", 0},
    {"/absolute-dir", Outcome::kFound, nullptr, 0},
    {"/chain-in-1", Outcome::kFound, "inside b/file", 0},
    {"/a/out-absolute", Outcome::kOutside, nullptr, 0},
    {"/a/out-relative", Outcome::kOutside, nullptr, 0},
    {"/out-dir-absolute/secret", Outcome::kOutside, nullptr, 0},
    {"/out-dir-absolute", Outcome::kOutside, nullptr, 0},
    {"/out-dir-relative/secret", Outcome::kOutside, nullptr, 0},
    {"/chain-out-1", Outcome::kOutside, nullptr, 0},
    {"/out-sibling-prefix", Outcome::kOutside, nullptr, 0},
    {"/out-via-root-parent", Outcome::kOutside, nullptr, 0},
    {"/../outside/secret", Outcome::kOutside, nullptr, 0},
    {"/a/nothing", Outcome::kMissing, nullptr, ENOENT},
    {"/a/dangling", Outcome::kMissing, nullptr, ENOENT},
    {"/a/file/more", Outcome::kMissing, nullptr, ENOTDIR},
    {"/a/file/", Outcome::kMissing, nullptr, ENOTDIR},
    {"/loop-1", Outcome::kMissing, nullptr, ELOOP},
};

using Resolver = std::function<RepositoryEntry(const RepositoryRoot&, std::string_view)>;

// The kernel's resolution and the walk that stands in for it must give the same answers.
TEST_F(RepositoryPathTest, FollowsLinksThatStayInsideAndReportsTheRestAsOutside) {
    const std::pair<const char*, Resolver> resolvers[] = {
        {"Resolve", &RepositoryEntry::Resolve},
        {"ResolveByWalk", &RepositoryEntry::ResolveByWalk},
    };
    for (const auto& [resolverName, resolve] : resolvers) {
        for (const ResolveCase& c : kCases) {
            SCOPED_TRACE(std::string(resolverName) + " " + c.below);
            RepositoryEntry entry = resolve(RepositoryRoot(root), c.below);
            ASSERT_EQ(entry.GetOutcome(), c.outcome) << "error " << entry.GetError();
            if (c.outcome == Outcome::kMissing) {
                EXPECT_EQ(entry.GetError(), c.error);
            } else if (c.outcome == Outcome::kFound && c.content == nullptr) {
                EXPECT_TRUE(entry.IsDirectory());
            } else if (c.outcome == Outcome::kFound) {
                ASSERT_TRUE(entry.IsRegularFile());
                EXPECT_EQ(entry.GetStatus().st_size, static_cast<off_t>(strlen(c.content)));
                Plinth::Ref<Plinth::System::File> file = entry.OpenForReading("file").file;
                EXPECT_EQ(ReadAll(*file), c.content);
            }
        }
    }
}

// A directory is found as Resolve finds it, with every entry that is not a directory missing.
TEST_F(RepositoryPathTest, DirectoriesAreFoundAsResolveFindsThem) {
    RepositoryRoot opened(root);
    for (const ResolveCase& c : kCases) {
        SCOPED_TRACE(c.below);
        Outcome expected =
            c.outcome == Outcome::kFound && c.content != nullptr ? Outcome::kMissing : c.outcome;
        EXPECT_EQ(RepositoryDirectory(opened, c.below).GetOutcome(), expected);
    }
}

// A name looked up in its directory gives the answer that resolving the whole path gives: links
// in the directory still go through the root's checks.
TEST_F(RepositoryPathTest, NamesInADirectoryAreAnsweredAsTheirWholePath) {
    RepositoryRoot opened(root);
    for (const ResolveCase& c : kCases) {
        std::string_view below = c.below;
        size_t slash = below.rfind('/');
        RepositoryDirectory parent(opened, below.substr(0, slash));
        SCOPED_TRACE(c.below);
        RepositoryEntry whole = RepositoryEntry::Resolve(opened, below);
        RepositoryEntry named =
            RepositoryEntry::ResolveIn(opened, parent, below, below.substr(slash + 1));
        ASSERT_EQ(named.GetOutcome(), whole.GetOutcome());
        EXPECT_EQ(named.GetError(), whole.GetError());
        if (whole.IsRegularFile()) {
            EXPECT_EQ(ReadAll(*named.OpenForReading("file").file),
                      ReadAll(*whole.OpenForReading("file").file));
        }
    }
}

// A name examined in its directory and then replaced (by another file, or by a link out of the
// repository) is refused rather than opened.
TEST_F(RepositoryPathTest, ANameReplacedAfterItWasExaminedIsNotOpened) {
    RepositoryRoot opened(root);
    RepositoryDirectory directory(opened, "/a");
    for (bool byLink : {false, true}) {
        SCOPED_TRACE(byLink ? "link" : "file");
        WriteFile(real / "a/examined", "examined");
        RepositoryEntry entry =
            RepositoryEntry::ResolveIn(opened, directory, "/a/examined", "examined");
        ASSERT_TRUE(entry.IsRegularFile());
        if (byLink) {
            Link("a/replacement", (top / "outside/secret").string());
        } else {
            WriteFile(real / "a/replacement", "replaced");
        }
        fs::rename(real / "a/replacement", real / "a/examined");
        EXPECT_THROW(entry.OpenForReading("file").file, Plinth::SystemException);
    }
}

TEST_F(RepositoryPathTest, AMissingRootIsReportedAsMissing) {
    fs::remove(configured);
    for (auto* resolve : {&RepositoryEntry::Resolve, &RepositoryEntry::ResolveByWalk}) {
        RepositoryEntry entry = resolve(RepositoryRoot(root), "/a/file");
        EXPECT_EQ(entry.GetOutcome(), Outcome::kMissing);
        EXPECT_EQ(entry.GetError(), ENOENT);
    }
    EXPECT_EQ(RepositoryDirectory(RepositoryRoot(root), "/a").GetOutcome(), Outcome::kMissing);
}

// What was examined is what gets served, or nothing: a file renamed over the path in between
// is never opened in its place, and the one examined, unlinked since (which moves its change
// time), cannot be told from one rewritten, so it is refused as the race it is.
TEST_F(RepositoryPathTest, OpensTheFileThatWasFoundEvenIfThePathChangedSince) {
    RepositoryEntry entry = RepositoryEntry::Resolve(RepositoryRoot(root), "/a/file");
    ASSERT_TRUE(entry.IsRegularFile());
    Plinth::Ref<Plinth::System::File> file = entry.OpenForReading("file").file;
    WriteFile(real / "a/replacement", "replaced content");
    fs::rename(real / "a/replacement", real / "a/file");
    EXPECT_EQ(ReadAll(*file), "inside a/file") << "opened before the rename";

    int error = 0;
    try {
        entry.OpenForReading("file");
    } catch (const Plinth::SystemException& failure) {
        error = failure.GetErrorNumber();
    }
    EXPECT_EQ(error, ESTALE) << "opened after the rename";
}

// Lets this process open no further descriptor while it lives.
class DescriptorTableFull {
  public:
    DescriptorTableFull() {
        ::getrlimit(RLIMIT_NOFILE, &saved);
        // Descriptors are numbered from the lowest free one: below it, all are taken.
        int lowestFree = ::fcntl(0, F_DUPFD, 0);
        ::close(lowestFree);
        rlimit full{static_cast<rlim_t>(lowestFree), saved.rlim_max};
        ::setrlimit(RLIMIT_NOFILE, &full);
    }
    ~DescriptorTableFull() { ::setrlimit(RLIMIT_NOFILE, &saved); }
    DescriptorTableFull(const DescriptorTableFull&) = delete;
    DescriptorTableFull& operator=(const DescriptorTableFull&) = delete;

  private:
    rlimit saved{};
};

// The failures of lookups that could not be made, as text (empty when every lookup was a
// failure with `error`, never a missing entry).
std::string LookupsThatWereNotFailures(const RepositoryRoot& opened, const std::string& root,
                                       int error) {
    std::ostringstream wrong;
    auto check = [&](const char* what, Outcome outcome, int actualError) {
        if (outcome != Outcome::kFailed || actualError != error)
            wrong << what << ": outcome " << static_cast<int>(outcome) << ", error " << actualError
                  << "; ";
    };
    for (const char* below : {"/a/file", "/a", "/relative-dir/file", "/a/nothing"}) {
        RepositoryEntry entry = RepositoryEntry::Resolve(opened, below);
        check(below, entry.GetOutcome(), entry.GetError());
        RepositoryEntry walked = RepositoryEntry::ResolveByWalk(opened, below);
        check(below, walked.GetOutcome(), walked.GetError());
        RepositoryDirectory directory(opened, below);
        check(below, directory.GetOutcome(), directory.GetError());
    }
    RepositoryRoot reopened(root);
    if (reopened.IsOpen() || reopened.GetError() != error)
        wrong << "root: open " << reopened.IsOpen() << ", error " << reopened.GetError() << "; ";
    RepositoryEntry fromRoot = RepositoryEntry::Resolve(reopened, "/a/file");
    check("/a/file from a root not opened", fromRoot.GetOutcome(), fromRoot.GetError());
    return wrong.str();
}

// With no descriptor left, nothing can be looked up, but nothing is missing either: the entry
// may well be there, and a "not found" would send the client away for good.
TEST_F(RepositoryPathTest, LookupsWithoutADescriptorLeftFailInsteadOfFindingNothing) {
#ifdef __SANITIZE_ADDRESS__
    // Its checks of a virtual call open a pipe, and with no descriptor left it reports every
    // such call as one on an invalid object.
    GTEST_SKIP() << "the undefined-behaviour checker needs free descriptors";
#endif
    RepositoryRoot opened(root);
    RepositoryDirectory parent(opened, "/a");
    RepositoryEntry examined = RepositoryEntry::ResolveIn(opened, parent, "/a/file", "file");
    ASSERT_TRUE(examined.IsRegularFile());
    // A root that has kept no directory yet: each lookup needs a descriptor.
    RepositoryRoot fresh(root);
    std::string wrong;
    int openError = 0;
    {
        DescriptorTableFull full;
        // The one directory kept is still in use here, so letting go of it frees nothing.
        wrong = LookupsThatWereNotFailures(fresh, root, EMFILE);
        try {
            examined.OpenForReading("a/file");
        } catch (const Plinth::SystemException& failure) {
            openError = failure.GetErrorNumber();
        }
    }
    EXPECT_EQ(wrong, "");
    EXPECT_EQ(openError, EMFILE);
}

// Directories kept for reuse are a convenience: when descriptors run out, a lookup has the
// caches let go of theirs and tries again rather than fail.
TEST_F(RepositoryPathTest, KeptDescriptorsGiveWayToALookupThatFindsNoneFree) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the undefined-behaviour checker needs free descriptors";
#endif
    RepositoryRoot opened(root);
    ASSERT_EQ(RepositoryDirectory(opened, "/b").GetOutcome(), Outcome::kFound);  // now kept
    Outcome found = Outcome::kMissing;
    int error = 0;
    {
        DescriptorTableFull full;
        RepositoryEntry entry = RepositoryEntry::Resolve(opened, "/a/file");
        found = entry.GetOutcome();
        error = entry.GetError();
    }
    EXPECT_EQ(found, Outcome::kFound) << std::strerror(error);
}

// What is opened must be the version examined and must lie beneath the root once it is open:
// a rewrite in place of the same size, and the file's directory moved out of the repository,
// between the look and the open are refused as the race they are, by name in a directory and
// by a descriptor found from the root alike.
TEST_F(RepositoryPathTest, OpensOnlyTheVersionExaminedAndOnlyBeneathTheRoot) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& directory, const fs::path& outside)> change;
    } cases[] = {
        {"rewritten in place, same size",
         [](const fs::path& directory, const fs::path&) {
             std::ofstream(directory / "file", std::ios::binary | std::ios::in | std::ios::out)
                 << "INSIDE";
         }},
        {"its directory moved out of the repository",
         [](const fs::path& directory, const fs::path& outside) {
             fs::rename(directory, outside);
         }},
    };
    RepositoryRoot opened(root);
    for (const Case& c : cases) {
        for (bool byName : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (byName ? ", by name" : ", by descriptor"));
            fs::remove_all(real / "m");
            fs::remove_all(top / "outside/m");
            WriteFile(real / "m/file", "inside m/file");
            RepositoryDirectory directory(opened, "/m");
            RepositoryEntry entry =
                byName ? RepositoryEntry::ResolveIn(opened, directory, "/m/file", "file")
                       : RepositoryEntry::Resolve(opened, "/m/file");
            ASSERT_TRUE(entry.IsRegularFile());
            c.change(real / "m", top / "outside/m");
            int error = 0;
            try {
                entry.OpenForReading("m/file");
            } catch (const Plinth::SystemException& failure) {
                error = failure.GetErrorNumber();
            }
            EXPECT_EQ(error, ESTALE);
        }
    }
    // Renaming the root takes everything beneath it along: still beneath.
    RepositoryDirectory directory(opened, "/a");
    RepositoryEntry entry = RepositoryEntry::ResolveIn(opened, directory, "/a/file", "file");
    fs::rename(real, top / "renamed");
    EXPECT_EQ(ReadAll(*entry.OpenForReading("a/file").file), "inside a/file");
}

// Without permission to search the repository, the same: the service cannot see, which is
// its own failure. Run as an unprivileged user in a child process, since the tests run as root.
TEST_F(RepositoryPathTest, LookupsWithoutPermissionFailInsteadOfFindingNothing) {
    RepositoryRoot opened(root);
    fs::permissions(real, fs::perms::owner_read | fs::perms::owner_write);
    fs::permissions(top, fs::perms::owner_all);
    constexpr uid_t kNobody = 65534;
    EXPECT_EXIT(
        {
            if (::geteuid() == 0 && ::setuid(kNobody) != 0)
                std::_Exit(2);
            std::string wrong = LookupsThatWereNotFailures(opened, root, EACCES);
            std::cerr << wrong;
            std::_Exit(wrong.empty() ? 0 : 1);
        },
        testing::ExitedWithCode(0), "^$");
    fs::permissions(real, fs::perms::owner_all);
}

TEST_F(RepositoryPathTest, AFifoInPlaceOfAFileIsNeitherWaitedForNorOpened) {
    RepositoryRoot opened(root);
    RepositoryDirectory directory(opened, "/a");
    ASSERT_EQ(::mkfifo((real / "a/fifo").c_str(), 0644), 0);
    // Found as it is, and as a file examined by name that a FIFO then replaced.
    RepositoryEntry found = RepositoryEntry::Resolve(opened, "/a/fifo");
    ASSERT_EQ(found.GetOutcome(), Outcome::kFound);
    EXPECT_FALSE(found.OpenForReading("a/fifo").file);
    WriteFile(real / "a/examined", "examined");
    RepositoryEntry examined =
        RepositoryEntry::ResolveIn(opened, directory, "/a/examined", "examined");
    ASSERT_TRUE(examined.IsRegularFile());
    fs::rename(real / "a/fifo", real / "a/examined");
    EXPECT_FALSE(examined.OpenForReading("a/examined").file);
}

// A request keeps the root it took even when the configuration's copy goes, and only a root
// deleted since it was opened says so.
TEST_F(RepositoryPathTest, ACopyOfTheRootKeepsItsDirectoryAfterTheOriginalGoes) {
    auto original = std::make_unique<RepositoryRoot>(root);
    RepositoryRoot kept = *original;
    EXPECT_EQ(kept.GetDescriptor(), original->GetDescriptor());
    original.reset();
    EXPECT_TRUE(kept.IsStillLinked());
    EXPECT_EQ(RepositoryDirectory(kept, "/a").GetOutcome(), Outcome::kFound);

    fs::path moved = top / "moved";
    fs::rename(real, moved);
    EXPECT_TRUE(kept.IsStillLinked()) << "a renamed root is still the same directory";
    EXPECT_EQ(RepositoryDirectory(kept, "/a").GetOutcome(), Outcome::kFound);

    fs::remove_all(moved);
    EXPECT_FALSE(kept.IsStillLinked());
    EXPECT_EQ(RepositoryDirectory(kept, "/a").GetOutcome(), Outcome::kMissing);
    EXPECT_FALSE(RepositoryRoot(root).IsStillLinked()) << "a root that did not open";
}

TEST_F(RepositoryPathTest, AnEntryNotFoundCannotBeOpened) {
    RepositoryEntry entry = RepositoryEntry::Resolve(RepositoryRoot(root), "/a/out-absolute");
    EXPECT_THROW(entry.OpenForReading("file").file, Plinth::SystemException);
}

}  // namespace
}  // namespace Tessary
