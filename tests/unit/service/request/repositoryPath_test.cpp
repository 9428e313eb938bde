/*
 * Exercises the lookup of paths below a repository root that may contain symbolic links.
 * RepositoryRoot holds the opened root, RepositoryEntry resolves a path to found, outside or
 * missing, and RepositoryDirectory opens a directory in which ResolveIn answers single names. A
 * fixture builds a real tree, directories beside it that must stay out of reach, and links of
 * every kind. One case table is then run through Resolve, ResolveByWalk, RepositoryDirectory and
 * ResolveIn, which must agree. Further tests swap files after they were examined, and delete or
 * move the root.
 */
#include "service/request/repositoryPath.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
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

// Creates any missing parent directories first, then writes through a temporary stream that is
// flushed and closed at the end of the statement.
void WriteFile(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// Reads in 256-byte pieces until Read returns 0, which this loop takes as the end of the file.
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
    // Lays out top/repository with a/file, b/file and a/sub, plus top/outside/secret and
    // top/repository2/file beside it, and makes configured-root a link to repository; every path
    // the tests use is resolved through that link.
    RepositoryPathTest() {
        WriteFile(real / "a/file", "inside a/file");
        WriteFile(real / "b/file", "inside b/file");
        fs::create_directories(real / "a/sub");
        WriteFile(top / "outside/secret", "secret");
        WriteFile(top / "repository2/file", "next door");
        fs::create_directory_symlink(real, configured);

        // A relative target is taken from the directory that holds the link, so a/relative-up
        // reaches b/file while a/out-relative climbs two levels to top/outside.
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
        // The target's path begins with the same characters as the repository's own path, so only
        // a comparison that stops at a directory boundary reports it as outside.
        Link("out-sibling-prefix", (top / "repository2/file").string());
        Link("out-via-root-parent", configured.string() + "/../outside/secret");
        Link("a/dangling", "nothing");
        Link("loop-1", "loop-2");
        Link("loop-2", "loop-1");
    }

    void Link(const std::string& name, const std::string& target) const {
        fs::create_symlink(target, real / name);
    }

    // Members are initialised in declaration order, so dir must come first: top, real, configured
    // and root are each built from the one above.
    PlinthTest::TempDir dir;
    fs::path top = dir.Path();
    fs::path real = top / "repository";
    fs::path configured = top / "configured-root";
    // The root string names the link, not the real directory, and ends in a slash.
    std::string root = configured.string() + "/";
};

struct ResolveCase {
    const char* below;
    Outcome outcome;
    const char* content;  // for a file found; nullptr for a directory found
    int error;            // for a missing entry
};

// Chains are followed link by link: chain-in-1 goes to chain-in-2, then to a/relative-up, then to
// b/file, while chain-out-1 goes through a/chain-out-2 to out-dir-relative/secret and so to
// top/outside. A trailing slash after a file gives ENOTDIR, and loop-1 and loop-2 point at each
// other for ELOOP.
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
    // std::function gives both static resolvers one element type, so the same loop runs each of
    // them.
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
                // The size in a found file's status must match the expected content's length
                // before the content itself is read.
                EXPECT_EQ(entry.GetStatus().st_size, static_cast<off_t>(strlen(c.content)));
                Plinth::Ref<Plinth::System::File> file = entry.OpenForReading(0);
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
        // A found file is expected as kMissing, and every other row keeps its outcome: directory
        // cases stay kFound and outside cases stay kOutside.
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
        // Splits at the last slash: /a/file gives parent /a and name file, / gives an empty parent
        // and an empty name, and /a/file/ gives parent /a/file and an empty name, so ResolveIn
        // must still report ENOTDIR when its parent is not a directory.
        size_t slash = below.rfind('/');
        RepositoryDirectory parent(opened, below.substr(0, slash));
        SCOPED_TRACE(c.below);
        RepositoryEntry whole = RepositoryEntry::Resolve(opened, below);
        RepositoryEntry named =
            RepositoryEntry::ResolveIn(opened, parent, below, below.substr(slash + 1));
        ASSERT_EQ(named.GetOutcome(), whole.GetOutcome());
        EXPECT_EQ(named.GetError(), whole.GetError());
        if (whole.IsRegularFile()) {
            EXPECT_EQ(ReadAll(*named.OpenForReading(0)), ReadAll(*whole.OpenForReading(0)));
        }
    }
}

// A name examined in its directory and then replaced (by another file, or by a link out of the
// repository) is refused rather than opened.
TEST_F(RepositoryPathTest, ANameReplacedAfterItWasExaminedIsNotOpened) {
    RepositoryRoot opened(root);
    RepositoryDirectory directory(opened, "/a");
    // The file pass runs first, and its rename frees the name a/replacement so the link pass can
    // create it again; WriteFile puts a regular file back at a/examined before each pass examines
    // it.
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
        // Renaming over the examined name changes what that name refers to after ResolveIn has
        // already looked at it.
        fs::rename(real / "a/replacement", real / "a/examined");
        EXPECT_THROW(entry.OpenForReading(0), Plinth::SystemException);
    }
}

TEST_F(RepositoryPathTest, AMissingRootIsReportedAsMissing) {
    // fs::remove deletes only the configured-root link, so the root path no longer resolves while
    // the real tree stays.
    fs::remove(configured);
    for (auto* resolve : {&RepositoryEntry::Resolve, &RepositoryEntry::ResolveByWalk}) {
        RepositoryEntry entry = resolve(RepositoryRoot(root), "/a/file");
        EXPECT_EQ(entry.GetOutcome(), Outcome::kMissing);
        EXPECT_EQ(entry.GetError(), ENOENT);
    }
    EXPECT_EQ(RepositoryDirectory(RepositoryRoot(root), "/a").GetOutcome(), Outcome::kMissing);
}

// What was examined is what gets served: a file renamed over the path in between does not
// change the content opened.
TEST_F(RepositoryPathTest, OpensTheFileThatWasFoundEvenIfThePathChangedSince) {
    RepositoryEntry entry = RepositoryEntry::Resolve(RepositoryRoot(root), "/a/file");
    ASSERT_TRUE(entry.IsRegularFile());
    WriteFile(real / "a/replacement", "replaced content");
    // The rename puts a different file under the same name after the entry was resolved; the read
    // must still return the original text.
    fs::rename(real / "a/replacement", real / "a/file");

    Plinth::Ref<Plinth::System::File> file =
        entry.OpenForReading(Plinth::System::File::kOpenNoAccessTime);
    EXPECT_EQ(ReadAll(*file), "inside a/file");
}

// A request keeps the root it took even when the configuration's copy goes, and only a root
// deleted since it was opened says so.
TEST_F(RepositoryPathTest, ACopyOfTheRootKeepsItsDirectoryAfterTheOriginalGoes) {
    auto original = std::make_unique<RepositoryRoot>(root);
    RepositoryRoot kept = *original;
    // A copy shares the original's descriptor value and keeps the directory usable after the
    // original is destroyed.
    EXPECT_EQ(kept.GetDescriptor(), original->GetDescriptor());
    original.reset();
    EXPECT_TRUE(kept.IsStillLinked());
    EXPECT_EQ(RepositoryDirectory(kept, "/a").GetOutcome(), Outcome::kFound);

    fs::path moved = top / "moved";
    // Moving the real directory leaves the configured link dangling, yet the kept root still
    // reaches the directory.
    fs::rename(real, moved);
    EXPECT_TRUE(kept.IsStillLinked()) << "a renamed root is still the same directory";
    EXPECT_EQ(RepositoryDirectory(kept, "/a").GetOutcome(), Outcome::kFound);

    // Deleting the moved tree makes IsStillLinked false and turns lookups below the kept root into
    // kMissing.
    fs::remove_all(moved);
    EXPECT_FALSE(kept.IsStillLinked());
    EXPECT_EQ(RepositoryDirectory(kept, "/a").GetOutcome(), Outcome::kMissing);
    // A root built now follows the dangling link, fails to open and also reports false.
    EXPECT_FALSE(RepositoryRoot(root).IsStillLinked()) << "a root that did not open";
}

TEST_F(RepositoryPathTest, AnEntryNotFoundCannotBeOpened) {
    // a/out-absolute points outside, so the entry has no file behind it and OpenForReading throws.
    RepositoryEntry entry = RepositoryEntry::Resolve(RepositoryRoot(root), "/a/out-absolute");
    EXPECT_THROW(entry.OpenForReading(0), Plinth::SystemException);
}

}  // namespace
}  // namespace Tessary
