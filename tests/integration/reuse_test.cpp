// The descriptors the service keeps open across requests (of resource directories and of cache
// copies) never change an answer: whatever happens between two requests for a resource, the
// second gets exactly what a fresh lookup gives, and nothing outside the repository is ever
// served.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "tests/integration/tessadFixture.h"
#include "tests/integration/testFs.h"

namespace Tessary::IntegrationTest {
namespace {

namespace fs = std::filesystem;

// A missing resource is answered only after a 60-300 s delay: before that, nothing comes.
constexpr auto kNoAnswerYet = 300ms;

// New bytes under the same size and modification time: only the copy still has the old.
void ReplaceKeepingVersion(const fs::path& file, const std::string& content) {
    fs::file_time_type modified = fs::last_write_time(file);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
    fs::last_write_time(file, modified);
}

// Gives `to` the record of the datastore file that the cache keeps with the copy `from`.
void CopySourceRecord(const fs::path& from, const fs::path& to) {
    char record[256];
    ssize_t length = ::getxattr(from.c_str(), "user.tessad.source", record, sizeof record);
    ASSERT_GT(length, 0) << std::strerror(errno);
    ASSERT_EQ(::setxattr(to.c_str(), "user.tessad.source", record, static_cast<size_t>(length), 0),
              0);
}

class DescriptorReuseTest : public TessadTest {
  protected:
    // Serves `path` until it has been served from its copy: the service now keeps the
    // resource's directory and its copy open. The copy is committed after the answer went
    // out, and so may be another resource's copy from a case before: the hit itself is waited
    // for, never a count of commits.
    void ServeUntilKept(const std::string& path, const std::string& content) {
        std::string hit = "Accessing " + path + " from cache";
        size_t hits = host.CountInLog(hit);
        ASSERT_TRUE(WaitUntil(
            [&] {
                ExpectContent(host.Fetch(path), content);
                return static_cast<bool>(host.Service().WaitForOutput(hit, hits + 1, 200ms));
            },
            "a hit on the copy of " + path));
    }

    // Case i's resource directory, /c<i>/d, and the content its file starts with.
    static std::string CaseDirectory(size_t i) { return "/c" + std::to_string(i) + "/d"; }
    static std::string FirstContent(size_t i) { return "first " + std::to_string(i); }

    // Gives each of `count` cases a file of its own, CaseDirectory(i) + "/file", and starts.
    void StartWithCaseFiles(size_t count) {
        for (size_t i = 0; i < count; ++i)
            host.AddFile(CaseDirectory(i).substr(1) + "/file", FirstContent(i));
        ASSERT_TRUE(host.StartServing());
    }

    // The request takes the road of a missing resource, `why` is logged, and nothing is sent.
    void ExpectMissing(const std::string& path, const std::string& why) {
        Client::UnixStream stream = host.Connect();
        ASSERT_EQ(stream.SendAll(FetchRequestMap(path).Encoded(), 1000).status,
                  Client::IoStatus::Ok);
        EXPECT_TRUE(
            host.WaitForLogInOrder({why, "Slowing down response for resource " + path + " by "}));
        RawReply early = ReadUntilClosed(stream, kNoAnswerYet);
        EXPECT_FALSE(early.closed);
        EXPECT_EQ(Hex(early.bytes), "");
    }

    // The copy in the cache directory whose name says `content`'s size.
    fs::path CopyOf(const std::string& content) const {
        std::string suffix = "-" + std::to_string(content.size());
        for (const fs::directory_entry& entry : fs::directory_iterator(host.CacheDir())) {
            if (entry.path().filename().string().ends_with(suffix))
                return entry.path();
        }
        ADD_FAILURE() << "no copy of " << content.size() << " bytes";
        return host.CacheDir() / "none";
    }

    // The service's descriptors that lead into the cache directory, as the kernel names them.
    std::vector<std::string> CacheDescriptors() {
        std::vector<std::string> held;
        fs::path descriptors = "/proc/" + std::to_string(host.Service().Pid()) + "/fd";
        std::error_code error;
        for (const fs::directory_entry& entry : fs::directory_iterator(descriptors, error)) {
            std::string target = fs::read_symlink(entry.path(), error).string();
            if (!error && target.starts_with(host.CacheDir().string() + "/"))
                held.push_back(target);
        }
        return held;
    }
};

// What the log says of a resource directory that a request cannot use.
enum class Missing { kNotFound, kLeadsOut };

TEST_F(DescriptorReuseTest, AChangedResourceDirectoryGetsTheAnswerOfAFreshLookup) {
    const std::string repository = host.RepositoryDir().string();
    // Each case changes the directory of its own resource, c<i>/d/file, between two requests.
    // A directory that leaves the repository takes the resource's file along and gets other
    // bytes there, so that a reused descriptor would serve them.
    struct Case {
        const char* name;
        std::function<void(const fs::path& directory, const fs::path& outside)> change;
        // The answer's content, or for a missing resource what the log says of its directory.
        std::variant<const char*, Missing> answer;
    } cases[] = {
        {"renamed out of the repository",
         [](const fs::path& directory, const fs::path& outside) {
             fs::rename(directory, outside);
             std::ofstream(outside / "file", std::ios::trunc) << "outside";
         },
         Missing::kNotFound},
        {"replaced by a link out of the repository",
         [](const fs::path& directory, const fs::path& outside) {
             fs::rename(directory, outside);
             std::ofstream(outside / "file", std::ios::trunc) << "outside";
             fs::create_directory_symlink(outside, directory);
         },
         Missing::kLeadsOut},
        {"removed", [](const fs::path& directory, const fs::path&) { fs::remove_all(directory); },
         Missing::kNotFound},
        {"removed and made again with another file",
         [](const fs::path& directory, const fs::path&) {
             fs::remove_all(directory);
             fs::create_directory(directory);
             std::ofstream(directory / "file") << "made again";
         },
         "made again"},
        {"renamed inside the repository and another put in its place",
         [](const fs::path& directory, const fs::path&) {
             fs::rename(directory, directory.parent_path() / "old");
             fs::create_directory(directory);
             std::ofstream(directory / "file") << "put in its place";
         },
         "put in its place"},
        {"replaced by a link to another directory of the repository",
         [](const fs::path& directory, const fs::path&) {
             fs::rename(directory, directory.parent_path() / "old");
             fs::create_directory(directory.parent_path() / "other");
             std::ofstream(directory.parent_path() / "other/file") << "linked to";
             fs::create_directory_symlink("other", directory);
         },
         "linked to"},
        {"its file replaced",
         [](const fs::path& directory, const fs::path&) {
             std::ofstream(directory / "file", std::ios::trunc) << "replaced file";
         },
         "replaced file"},
    };
    ASSERT_NO_FATAL_FAILURE(StartWithCaseFiles(std::size(cases)));

    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string below = CaseDirectory(i);
        const std::string path = below + "/file";
        ServeUntilKept(path, FirstContent(i));
        c.change(repository + below, host.Root() / ("outside-" + std::to_string(i)));
        if (const char* const* content = std::get_if<const char*>(&c.answer)) {
            ExpectContent(host.Fetch(path), *content);
        } else if (std::get<Missing>(c.answer) == Missing::kNotFound) {
            ExpectMissing(path, "Parent resource " + repository + below + " not found for " + path);
        } else {
            ExpectMissing(path, "Resource directory " + repository + below + " for " + path +
                                    " leads out of the repository");
        }
    }
}

// Why mounts cannot be made here; empty when this process now has mount namespace of its own,
// which the service started later shares, so that no mount is seen outside the test.
std::string MountsOfOurOwn() {
    if (::unshare(CLONE_NEWNS) != 0)
        return std::string("no mount namespace of our own: ") + std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("mounts cannot be made private: ") + std::strerror(errno);
    return "";
}

// A mount changes what a lookup finds without changing the path a kept descriptor reads back:
// the service must notice, and answer as a fresh lookup does.
TEST_F(DescriptorReuseTest, AMountOverAResourceOrItsParentGetsTheAnswerOfAFreshLookup) {
    if (std::string why = MountsOfOurOwn(); !why.empty())
        GTEST_SKIP() << why;
    struct Case {
        const char* name;
        // Mounts over the resource c<i>/d/file's directory or a parent; returns the mount point.
        std::function<fs::path(const fs::path& repository, const fs::path& elsewhere)> mount;
        const char* answer;
    } cases[] = {
        {"a file system mounted over its parent",
         [](const fs::path& repository, const fs::path&) {
             fs::path parent = repository / "c0";
             EXPECT_EQ(::mount("tmpfs", parent.c_str(), "tmpfs", 0, nullptr), 0)
                 << std::strerror(errno);
             fs::create_directory(parent / "d");
             std::ofstream(parent / "d/file") << "in the mounted parent";
             return parent;
         },
         "in the mounted parent"},
        {"a directory bound over it",
         [](const fs::path& repository, const fs::path& elsewhere) {
             fs::create_directories(elsewhere);
             std::ofstream(elsewhere / "file") << "in the bound directory";
             fs::path directory = repository / "c1/d";
             EXPECT_EQ(::mount(elsewhere.c_str(), directory.c_str(), nullptr, MS_BIND, nullptr), 0)
                 << std::strerror(errno);
             return directory;
         },
         "in the bound directory"},
    };
    ASSERT_NO_FATAL_FAILURE(StartWithCaseFiles(std::size(cases)));

    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string path = CaseDirectory(i) + "/file";
        ServeUntilKept(path, FirstContent(i));
        fs::path mountPoint =
            c.mount(host.RepositoryDir(), host.Root() / ("elsewhere-" + std::to_string(i)));
        ExpectContent(host.Fetch(path), c.answer);
        ::umount2(mountPoint.c_str(), MNT_DETACH);
        ExpectContent(host.Fetch(path), FirstContent(i));
    }
}

// A repository on storage that others change too (a network or user-space file system, here the
// test file system): a resource directory renamed on the store behind this host's back, and
// another made in its place or none, gets the answer of a fresh lookup.
TEST_F(DescriptorReuseTest, ARenameOnTheStoreGetsTheAnswerOfAFreshLookup) {
    if (std::optional<std::string> why = Tessary::Test::TestFs::Unavailable())
        GTEST_SKIP() << *why;
    const fs::path store = host.Root() / "store";
    struct Case {
        const char* name;
        bool madeAgain;  // else the resource is missing
    } cases[] = {{"renamed and made again with another file", true}, {"renamed away", false}};
    for (size_t i = 0; i < std::size(cases); ++i) {
        fs::create_directories(store / ("s" + std::to_string(i)) / "d");
        std::ofstream(store / ("s" + std::to_string(i)) / "d/file") << FirstContent(i);
    }
    Tessary::Test::TestFs mounted(store, host.RepositoryDir());
    ASSERT_TRUE(mounted.IsMounted());
    ASSERT_TRUE(host.StartServing());

    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string below = "/s" + std::to_string(i) + "/d";
        const std::string path = below + "/file";
        ServeUntilKept(path, FirstContent(i));
        const fs::path directory = store / below.substr(1);
        fs::rename(directory, directory.string() + ".old");
        if (c.madeAgain) {
            fs::create_directory(directory);
            std::ofstream(directory / "file") << "made on the store";
            ExpectContent(host.Fetch(path), "made on the store");
        } else {
            ExpectMissing(path, "Parent resource " + host.RepositoryDir().string() + below +
                                    " not found for " + path);
        }
    }
}

TEST_F(DescriptorReuseTest, AChangedCopyGetsTheAnswerOfAFreshOpen) {
    // Each case changes the copy of its own resource k<i>/x between two hits: the answer and
    // the log show whether it came from the copy (and which one) or from the datastore.
    struct Case {
        const char* name;
        std::function<void(const TessadHost& host, const fs::path& copy)> change;
        bool fromDatastore;  // else the bytes put under the copy's name
    } cases[] = {
        {"removed", [](const TessadHost&, const fs::path& copy) { fs::remove(copy); }, true},
        {"replaced under its name by a whole copy of the same source, the old one still linked",
         [](const TessadHost&, const fs::path& copy) {
             fs::create_hard_link(copy, copy.parent_path().parent_path() / "old-copy");
             fs::path next = copy.parent_path() / "next";
             std::ofstream(next) << std::string(fs::file_size(copy), 'r');
             CopySourceRecord(copy, next);
             fs::last_write_time(next, fs::last_write_time(copy));
             fs::rename(next, copy);
         },
         false},
        {"rewritten in place",
         [](const TessadHost&, const fs::path& copy) {
             std::ofstream(copy, std::ios::in | std::ios::out) << "rewritten";
         },
         true},
        {"cut short in place",
         [](const TessadHost&, const fs::path& copy) { fs::resize_file(copy, 10); }, true},
        {"cut short and deleted by cache verify --fix",
         [](const TessadHost& host, const fs::path& copy) {
             fs::resize_file(copy, 10);
             host.Tessactl({"cache", "verify", "--fix"});
         },
         true},
    };
    for (size_t i = 0; i < std::size(cases); ++i)
        host.AddFile("k" + std::to_string(i) + "/x", RandomBytes(1000 + i, i));
    ASSERT_TRUE(host.StartServing());

    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string path = "/k" + std::to_string(i) + "/x";
        const std::string first = RandomBytes(1000 + i, i);
        ServeUntilKept(path, first);
        c.change(host, CopyOf(first));
        std::string miss = "Unable to access " + path + " from cache";
        size_t misses = host.CountInLog(miss);
        ExpectContent(host.Fetch(path), c.fromDatastore ? first : std::string(first.size(), 'r'));
        if (c.fromDatastore) {
            EXPECT_TRUE(host.WaitForLog(miss, misses + 1));
        }
    }
}

// Directories and copies kept open are the first to give way when descriptors run short: with
// both kept caches full, more write-throughs at once than the descriptors left beside them
// allowed are every one answered whole.
TEST_F(DescriptorReuseTest, KeptDescriptorsGiveWayToMoreWriteThroughsThanTheyLeftRoomFor) {
    RaiseOpenFilesLimit();
    constexpr int kKept = 256;  // what each of the two caches keeps at most
    // Each holds four while its copy is made (its connection, its file, the copy and the one
    // the cache keeps of it): beside the 512 kept, the service's 1024 had room for 128. All of
    // them fit only when the kept ones give way.
    constexpr int kWriteThroughs = 200;
    constexpr uintmax_t kSize = 512 * 1024;  // more than a socket holds: each waits for us
    auto kept = [](int i) { return "/k" + std::to_string(i) + "/file"; };
    auto written = [](int i) { return "/w" + std::to_string(i) + "/file"; };
    for (int i = 0; i < kKept; ++i)
        host.AddFile(kept(i).substr(1), "kept " + std::to_string(i));
    for (int i = 0; i < kWriteThroughs; ++i)
        host.AddSparseFile(written(i).substr(1), kSize);
    ASSERT_TRUE(host.StartServing());
    // Once to write each copy, once more to hit it and keep it open with its directory.
    for (int i = 0; i < kKept; ++i)
        ExpectContent(host.Fetch(kept(i)), "kept " + std::to_string(i));
    ASSERT_TRUE(host.WaitForLog("Committed ", kKept));
    for (int i = 0; i < kKept; ++i)
        ExpectContent(host.Fetch(kept(i)), "kept " + std::to_string(i));

    std::vector<Client::UnixStream> clients;
    for (int i = 0; i < kWriteThroughs; ++i) {
        clients.push_back(host.Connect());
        ASSERT_EQ(clients.back().SendAll(FetchRequestMap(written(i)).Encoded(), 1000).status,
                  Client::IoStatus::Ok);
    }
    int answered = 0;
    for (Client::UnixStream& client : clients) {
        ZeroCounter content;
        Client::ResponseReader reader(client, content, 30000);
        Client::FetchResult result = reader.Read();
        if (result.outcome == Client::FetchOutcome::Success && content.bytes == kSize &&
            content.allZero) {
            ++answered;
        }
    }
    EXPECT_EQ(answered, kWriteThroughs);
}

// Copies kept open go with their copy's place in the list and with a rescan: the service never
// holds the space of a deleted copy, nor a copy the rescan did not list.
TEST_F(DescriptorReuseTest, EvictedCopiesAndARescanLeaveNoCopyHeldOpen) {
    host.Tessactl({"store", "set-cache-size", "5000"});
    const std::string x = RandomBytes(3000, 1);
    const std::string y = RandomBytes(3001, 2);
    host.AddFile("a/x", x);
    host.AddFile("a/y", y);
    ASSERT_TRUE(host.StartServing());
    ServeUntilKept("/a/x", x);
    EXPECT_EQ(CacheDescriptors(), std::vector<std::string>{CopyOf(x).string()});

    ServeUntilKept("/a/y", y);  // its copy takes the room of x's
    EXPECT_EQ(CacheDescriptors(), std::vector<std::string>{CopyOf(y).string()});
    const std::string changed = RandomBytes(x.size(), 3);
    ReplaceKeepingVersion(host.RepositoryDir() / "a/x", changed);
    ExpectContent(host.Fetch("/a/x"), changed);

    size_t scans = host.CountInLog("Cache usage=");
    host.Service().Signal(SIGHUP);
    ASSERT_TRUE(host.WaitForLog("Cache usage=", scans + 1));
    EXPECT_TRUE(WaitUntil([&] { return CacheDescriptors().empty(); },
                          "the service holds no copy open after the rescan"));
}

}  // namespace
}  // namespace Tessary::IntegrationTest
