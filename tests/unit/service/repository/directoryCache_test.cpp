#include "service/repository/directoryCache.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "tests/unit/plinth/testSupport.h"

namespace Tessary {
namespace {

namespace fs = std::filesystem;

// A repository opened through a link to it, as an operator may configure it.
class DirectoryCacheTest : public ::testing::Test {
  protected:
    DirectoryCacheTest() {
        fs::create_directories(real);
        fs::create_directories(top / "outside");
        fs::create_directory_symlink(real, configured);
        root = UniqueDescriptor(::open(configured.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    }

    // `below` opened as the service finds it: beneath the root, a directory.
    SharedDescriptor Open(const std::string& below) const {
        std::string relative = below.substr(below.find_first_not_of('/'));
        int found = ::openat(root.Get(), relative.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        EXPECT_GE(found, 0) << below;
        return std::make_shared<const UniqueDescriptor>(found);
    }

    PlinthTest::TempDir dir;
    fs::path top = dir.Path();
    fs::path real = top / "repository";
    fs::path configured = top / "configured-root";
    UniqueDescriptor root;
};

// Keeps `found` as `below` the way the service does: with the state a lookup began with.
void KeepAsFound(DirectoryCache& cache, const std::string& below, SharedDescriptor found) {
    DirectoryCache::MountsSeen seen = 0;
    cache.Find(below, seen);
    cache.Keep(below, std::move(found), seen);
}

// A directory kept serves again only while it has stood where it was found: one moved away,
// even if back by now, is found afresh.
TEST_F(DirectoryCacheTest, AKeptDirectoryServesOnlyWhileItIsWhereItWasFound) {
    struct Case {
        const char* name;
        const char* below;
        std::function<void(const fs::path& directory, const fs::path& outside)> change;
        bool servesAgain;
    } cases[] = {
        {"untouched", "/a", [](const fs::path&, const fs::path&) {}, true},
        {"a file in it replaced", "/b",
         [](const fs::path& directory, const fs::path&) { std::ofstream(directory / "f") << "x"; },
         true},
        {"a new version of a file renamed into place beside it", "/k/l",
         [](const fs::path& directory, const fs::path&) {
             std::ofstream(directory.parent_path() / "f.new") << "x";
             fs::rename(directory.parent_path() / "f.new", directory.parent_path() / "f");
         },
         true},
        {"renamed away and back", "/c",
         [](const fs::path& directory, const fs::path& outside) {
             fs::rename(directory, outside / "c");
             fs::rename(outside / "c", directory);
         },
         false},
        {"renamed inside the repository", "/d",
         [](const fs::path& directory, const fs::path&) {
             fs::rename(directory, directory.parent_path() / "d-moved");
         },
         false},
        {"renamed out of the repository", "/e",
         [](const fs::path& directory, const fs::path& outside) {
             fs::rename(directory, outside / "e");
         },
         false},
        {"replaced by a link to where it went", "/f",
         [](const fs::path& directory, const fs::path& outside) {
             fs::rename(directory, outside / "f");
             fs::create_directory_symlink(outside / "f", directory);
         },
         false},
        {"removed", "/g", [](const fs::path& directory, const fs::path&) { fs::remove(directory); },
         false},
        {"removed and made again", "/h",
         [](const fs::path& directory, const fs::path&) {
             fs::remove(directory);
             fs::create_directory(directory);
         },
         false},
        {"its parent renamed", "/i/j",
         [](const fs::path& directory, const fs::path&) {
             fs::rename(directory.parent_path(), directory.parent_path().parent_path() / "i2");
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(real.string() + c.below);
        DirectoryCache cache(fs::canonical(real).string(), root.Get());
        SharedDescriptor found = Open(c.below);
        KeepAsFound(cache, c.below, found);
        DirectoryCache::MountsSeen seen = 0;
        ASSERT_EQ(cache.Find(c.below, seen), found);
        c.change(real.string() + c.below, top / "outside");
        EXPECT_EQ(cache.Find(c.below, seen) == found, c.servesAgain);
        if (!c.servesAgain) {
            EXPECT_EQ(cache.Find(c.below, seen), nullptr) << "dropped, not proven again";
        }
    }
}

// Kept only when the path read back from the directory is the root's followed by the path
// asked for: any other spelling of it, and a name the kernel's mark of a deleted directory
// could fake, is found afresh every time.
TEST_F(DirectoryCacheTest, KeepsOnlyWhatItsPathProves) {
    fs::create_directories(real / "a");
    fs::create_directories(real / "odd\n\\ \xff name");
    fs::create_directories(real / "gone (deleted)");
    fs::create_directory_symlink("a", real / "link-to-a");
    struct Case {
        const char* below;
        bool kept;
    } cases[] = {
        {"/a", true},    {"/odd\n\\ \xff name", true}, {"/link-to-a", false},
        {"/a/.", false}, {"/a/../a", false},           {"//a", false},
        {"/a/", false},  {"/gone (deleted)", false},
    };
    DirectoryCache cache(fs::canonical(real).string(), root.Get());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.below);
        SharedDescriptor found = Open(c.below);
        KeepAsFound(cache, c.below, found);
        DirectoryCache::MountsSeen seen = 0;
        EXPECT_EQ(cache.Find(c.below, seen) == found, c.kept);
    }
}

}  // namespace
}  // namespace Tessary
