// The content cache end to end: copies written through while serving from the datastore, served
// again from the cache directory, and never a wrong byte whatever happens to the copies, the
// directory, the disk or the process in between.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include "tests/integration/tessadFixture.h"
#include "tests/integration/testFs.h"

namespace Tessary::IntegrationTest {
namespace {

namespace fs = std::filesystem;

constexpr size_t kMiB = 1048576;

std::string ReadFile(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::vector<fs::path> CacheFiles(const fs::path& directory) {
    std::vector<fs::path> files;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(directory, error))
        files.push_back(entry.path());
    return files;
}

// The one file in the cache directory of exactly this size, once there is one.
testing::AssertionResult WaitForCopy(const fs::path& directory, uintmax_t size) {
    return WaitUntil(
        [&] {
            std::vector<fs::path> files = CacheFiles(directory);
            std::error_code error;
            return files.size() == 1 && fs::is_regular_file(files[0]) &&
                   fs::file_size(files[0], error) == size;
        },
        "the cache directory holds one whole copy of " + std::to_string(size) + " bytes");
}

void SetModificationTime(const fs::path& file, timespec modified) {
    timespec times[2] = {{0, UTIME_OMIT}, modified};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << std::strerror(errno);
}

timespec ModificationTime(const fs::path& file) {
    struct stat status {};
    EXPECT_EQ(::stat(file.c_str(), &status), 0) << file;
    return status.st_mtim;
}

// New bytes under the same size and modification time, to the nanosecond, as a reproducible
// release brings them: only a cached copy can still have the old ones.
void ReplaceKeepingSizeAndTime(const fs::path& file, const std::string& content, bool byRename) {
    timespec modified = ModificationTime(file);
    fs::path written = byRename ? file.parent_path() / ".new-release" : file;
    std::ofstream(written, std::ios::binary | std::ios::trunc) << content;
    SetModificationTime(written, modified);
    if (byRename)
        fs::rename(written, file);
}

void SetAccessTime(const fs::path& file, timespec accessed) {
    timespec times[2] = {accessed, {0, UTIME_OMIT}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << std::strerror(errno);
}

// A fetch whose client reads the answer's first bytes and then stops reading, which holds the
// service's transfer part-way until Finish reads the rest.
class StalledFetch {
  public:
    StalledFetch(const TessadHost& host, const std::string& path) : stream(host.Connect()) {
        EXPECT_EQ(stream.SendAll(FetchRequestMap(path).Encoded(), 10000).status,
                  Client::IoStatus::Ok);
        char length[4];
        EXPECT_EQ(stream.ReadFull(length, sizeof length, 10000).status, Client::IoStatus::Ok);
        auto byte = [&](int index) {
            return static_cast<uint32_t>(static_cast<uint8_t>(length[index]));
        };
        header.resize(byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3));
        EXPECT_EQ(stream.ReadFull(header.data(), header.size(), 10000).status,
                  Client::IoStatus::Ok);
        content.resize(1000);
        EXPECT_EQ(stream.ReadFull(content.data(), content.size(), 10000).status,
                  Client::IoStatus::Ok);
    }

    // The content the service sent in all, up to its close.
    std::string Finish() {
        RawReply rest = ReadUntilClosed(stream);
        EXPECT_TRUE(rest.closed);
        return content + rest.bytes;
    }

  private:
    Client::UnixStream stream;
    std::string header;
    std::string content;
};

class CacheTest : public TessadTest {
  protected:
    // Serves the resource and waits until its written-through copy is listed (the service
    // commits it after the connection closed) and complete on disk.
    void ServeAndCache(const std::string& path, const std::string& content) {
        size_t commits = host.CountInLog("Committed ");
        ExpectContent(host.Fetch(path), content);
        ASSERT_TRUE(host.WaitForLog("Committed ", commits + 1));
        ASSERT_TRUE(WaitForCopy(host.CacheDir(), content.size()));
    }

    // Log lines reach the output a moment after the response: wait for the count to arrive.
    testing::AssertionResult WaitForHits(const std::string& path, size_t hits) const {
        return host.WaitForLog("Accessing " + path + " from cache", hits);
    }

    // Preloads the open-fault shim into the service, with one of its settings.
    void PreloadOpenFaults(const std::string& setting, const std::string& value) {
        host.AddEnvironment("LD_PRELOAD", OPEN_FAULT_SHIM);
        // The shim comes before the sanitizer's runtime in a sanitizer build.
        host.AddEnvironment("ASAN_OPTIONS", "verify_asan_link_order=0");
        host.AddEnvironment(setting, value);
    }

    // Bytes of the cache file the service has open for writing (named or not), or 0.
    uintmax_t WritingCopyBytes() {
        fs::path descriptors = "/proc/" + std::to_string(host.Service().Pid()) + "/fd";
        std::error_code error;
        for (const fs::directory_entry& entry : fs::directory_iterator(descriptors, error)) {
            fs::path target = fs::read_symlink(entry.path(), error);
            struct stat status {};
            if (!error && target.string().starts_with(host.CacheDir().string() + "/") &&
                ::stat(entry.path().c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
                status.st_size > 0) {
                return static_cast<uintmax_t>(status.st_size);
            }
        }
        return 0;
    }

    // The cache file whose name ends in this size.
    fs::path CopyOfSize(size_t size) const {
        for (const fs::path& file : CacheFiles(host.CacheDir())) {
            if (file.filename().string().ends_with("-" + std::to_string(size)))
                return file;
        }
        return host.CacheDir() / ("no copy of " + std::to_string(size) + " bytes");
    }

    void Reload(size_t reloadsSoFar) {
        host.Service().Signal(SIGHUP);
        ASSERT_TRUE(host.WaitForLog("Ejecting in-memory caches", reloadsSoFar + 1));
    }
};

TEST_F(CacheTest, SecondRequestIsServedFromTheCopyAndAChangedFileMisses) {
    std::string original = RandomBytes(100000, 1);
    host.AddFile("a/x", original);
    ASSERT_TRUE(host.StartServing());
    ServeAndCache("/a/x", original);

    ExpectContent(host.Fetch("/a/x"), original);
    EXPECT_TRUE(WaitForHits("/a/x", 1));
    EXPECT_EQ(ReadFile(CacheFiles(host.CacheDir()).at(0)), original);

    std::string changed = RandomBytes(100001, 3);
    host.AddFile("a/x", changed);
    ExpectContent(host.Fetch("/a/x"), changed);
}

TEST_F(CacheTest, KilledDuringAWriteThroughLeavesNoCopyUnderARealName) {
    struct Case {
        const char* name;
        bool unnamedFilesRefused;  // the copy is then written under a hidden temporary name
    } cases[] = {{"unnamed copy", false}, {"hidden temporary name", true}};
    constexpr uintmax_t kSize = 64 * kMiB;
    host.AddSparseFile("a/big", kSize);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.unnamedFilesRefused)
            PreloadOpenFaults("TESSAD_FAULT_NO_TMPFILE", "1");
        ASSERT_TRUE(host.StartServing());

        // A client that stops reading holds the transfer, and the copy, part-way.
        Client::UnixStream stalled = host.Connect();
        ASSERT_EQ(stalled.SendAll(FetchRequestMap("/a/big").Encoded(), 10000).status,
                  Client::IoStatus::Ok);
        char some[1000];
        ASSERT_EQ(stalled.ReadFull(some, sizeof some, 10000).status, Client::IoStatus::Ok);
        ASSERT_TRUE(
            WaitUntil([&] { return WritingCopyBytes() > 0; }, "the service is writing a copy"));
        host.Service().Signal(SIGKILL);
        ASSERT_TRUE(host.Service().WaitForExit().has_value());
        stalled.Close();
        for (const fs::path& file : CacheFiles(host.CacheDir()))
            EXPECT_TRUE(file.filename().string().starts_with('.')) << file;

        ASSERT_TRUE(host.StartServing());
        ASSERT_TRUE(host.WaitForLog("Cache usage="));
        EXPECT_TRUE(CacheFiles(host.CacheDir()).empty()) << "leftovers are removed by the scan";

        ZeroCounter counter;
        Client::FetchResult result = host.Fetch({"/a/big", "", ""}, counter);
        EXPECT_EQ(result.outcome, Client::FetchOutcome::Success) << result.detail;
        EXPECT_EQ(counter.bytes, kSize);
        EXPECT_TRUE(counter.allZero);
        ASSERT_TRUE(host.WaitForLog("Committed "));
        ASSERT_TRUE(WaitForCopy(host.CacheDir(), kSize));
        ZeroCounter again;
        EXPECT_EQ(host.Fetch({"/a/big", "", ""}, again).outcome, Client::FetchOutcome::Success);
        EXPECT_EQ(again.bytes, kSize);
        EXPECT_TRUE(WaitForHits("/a/big", 1));
        fs::remove_all(host.CacheDir());
    }
}

TEST_F(CacheTest, FailedOpenOfACopyNeitherDropsNorTruncatesItUnderItsReader) {
    const std::string content = RandomBytes(16 * kMiB, 11);
    host.AddFile("a/x", content);
    fs::path armed = host.Root() / "open-fault-armed";
    PreloadOpenFaults("TESSAD_FAULT_OPEN_FLAG", armed.string());
    host.AddEnvironment("TESSAD_FAULT_OPEN_SUFFIX", "-" + std::to_string(content.size()));
    ASSERT_TRUE(host.StartServing());
    ServeAndCache("/a/x", content);

    // One reader of the copy stops part-way, with most of the copy still to be read.
    StalledFetch reader(host, "/a/x");
    ASSERT_TRUE(WaitForHits("/a/x", 1));
    // A reload's rescan lets go of the copies that hits keep open: the next hit opens its copy
    // again.
    size_t scans = host.CountInLog("Cache usage=");
    host.Service().Signal(SIGHUP);
    ASSERT_TRUE(host.WaitForLog("Cache usage=", scans + 1));
    // The next lookup cannot open the copy (a full descriptor table, say): that request is
    // served from the datastore, and holds its transfer part-way too.
    std::ofstream{armed};
    StalledFetch missed(host, "/a/x");
    ASSERT_TRUE(host.WaitForLog("Unable to access /a/x from cache", 2)) << "a miss after the first";
    fs::remove(armed);

    EXPECT_TRUE(reader.Finish() == content) << "the reader of the copy got every byte";
    EXPECT_TRUE(missed.Finish() == content);
    ExpectContent(host.Fetch("/a/x"), content);
    EXPECT_TRUE(WaitForHits("/a/x", 2)) << "the copy is still listed";
}

TEST_F(CacheTest, SameSizeRewriteWithinTheSameSecondIsServedNew) {
    const std::string before = RandomBytes(100000, 12);
    const std::string after = RandomBytes(100000, 13);
    fs::path file = host.RepositoryDir() / "a/x";
    timespec second{};
    ::clock_gettime(CLOCK_REALTIME, &second);
    second.tv_sec -= 10;
    host.AddFile("a/x", before);
    SetModificationTime(file, {second.tv_sec, 0});
    ASSERT_TRUE(host.StartServing());
    ServeAndCache("/a/x", before);
    ExpectContent(host.Fetch("/a/x"), before);
    ASSERT_TRUE(WaitForHits("/a/x", 1));

    host.AddFile("a/x", after);
    SetModificationTime(file, {second.tv_sec, 500000000});
    ExpectContent(host.Fetch("/a/x"), after);
    ASSERT_TRUE(host.WaitForLog("Committed ", 2));
    ExpectContent(host.Fetch("/a/x"), after);
    EXPECT_TRUE(WaitForHits("/a/x", 2)) << "the new version is cached in its turn";
}

// A copy serves only the file it was made from. Another file with the same size and
// modification time (a release renamed into place, or one rewritten in place with its time kept)
// is served new on the next request, after a reload and after a restart; the same file is still
// a hit after a restart, since the copy's record of its source survives it.
TEST_F(CacheTest, AnotherFileWithTheSameSizeAndTimeIsServedNew) {
    enum class Change { kNone, kRename, kInPlace };
    enum class Then { kNextRequest, kReload, kRestart };
    struct Case {
        const char* name;
        Change change;
        Then then;
    } cases[] = {
        {"renamed into place, next request", Change::kRename, Then::kNextRequest},
        {"renamed into place, after a reload", Change::kRename, Then::kReload},
        {"renamed into place, after a restart", Change::kRename, Then::kRestart},
        {"rewritten in place, next request", Change::kInPlace, Then::kNextRequest},
        {"rewritten in place, after a reload", Change::kInPlace, Then::kReload},
        {"rewritten in place, after a restart", Change::kInPlace, Then::kRestart},
        {"unchanged, after a restart", Change::kNone, Then::kRestart},
    };
    for (size_t i = 0; i < std::size(cases); ++i)
        host.AddFile("r" + std::to_string(i) + "/f", RandomBytes(5000 + i, 30 + i));
    ASSERT_TRUE(host.StartServing());
    size_t reloads = 0;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string path = "/r" + std::to_string(i) + "/f";
        const std::string before = RandomBytes(5000 + i, 30 + i);
        const std::string after = RandomBytes(5000 + i, 60 + i);
        size_t commits = host.CountInLog("Committed ");
        ExpectContent(host.Fetch(path), before);
        ASSERT_TRUE(host.WaitForLog("Committed ", commits + 1));
        ASSERT_TRUE(WaitUntil([&] { return fs::exists(CopyOfSize(before.size())); },
                              "the copy of " + path + " is named"));
        size_t hits = host.CountInLog("Accessing " + path + " from cache");
        ExpectContent(host.Fetch(path), before);
        ASSERT_TRUE(WaitForHits(path, hits + 1));

        if (c.change != Change::kNone) {
            ReplaceKeepingSizeAndTime(host.RepositoryDir() / path.substr(1), after,
                                      c.change == Change::kRename);
        }
        if (c.then == Then::kReload) {
            size_t scans = host.CountInLog("Cache usage=");
            Reload(reloads++);
            ASSERT_TRUE(host.WaitForLog("Cache usage=", scans + 1));
        } else if (c.then == Then::kRestart) {
            ASSERT_TRUE(host.StartServing());
            reloads = 0;
        }
        const std::string& served = c.change == Change::kNone ? before : after;
        hits = host.CountInLog("Accessing " + path + " from cache");
        commits = host.CountInLog("Committed ");
        ExpectContent(host.Fetch(path), served);
        if (c.change == Change::kNone) {
            EXPECT_TRUE(WaitForHits(path, hits + 1)) << "the copy still serves its own source";
            continue;
        }
        // The new file is cached in its turn and served from its copy.
        ASSERT_TRUE(host.WaitForLog("Committed ", commits + 1));
        ExpectContent(host.Fetch(path), after);
        EXPECT_TRUE(WaitForHits(path, hits + 1));
        EXPECT_EQ(ReadFile(CopyOfSize(after.size())), after);
    }
}

// A reload's scan of a cache disk that hangs holds up no request that does not need that disk:
// a resource without a copy is served from the datastore while the scan waits, and the copy is
// served again once the disk answers.
TEST_F(CacheTest, ScanOfAHangingCacheDiskHoldsUpNoOtherRequest) {
    if (std::optional<std::string> reason = Tessary::Test::TestFs::Unavailable())
        GTEST_SKIP() << *reason;
    fs::create_directories(host.Root() / "cache-backing");
    Tessary::Test::TestFs disk(host.Root() / "cache-backing", host.CacheDir());
    ASSERT_TRUE(disk.IsMounted());
    const std::string cached = RandomBytes(5000, 70);
    const std::string other = RandomBytes(6000, 71);
    host.AddFile("a/cached", cached);
    host.AddFile("a/other", other);
    ASSERT_TRUE(host.StartServing());
    ServeAndCache("/a/cached", cached);

    // The scan hangs examining the copy.
    disk.Control("stall stat /" + CacheFiles(host.CacheDir()).at(0).filename().string() + "\n");
    size_t scans = host.CountInLog("Cache usage=");
    host.Service().Signal(SIGHUP);
    ASSERT_TRUE(host.WaitForLog("Found 1 files in cache directory"));
    ExpectContent(host.Fetch("/a/other"), other);
    EXPECT_EQ(host.CountInLog("Cache usage="), scans) << "the scan was still waiting for the disk";

    disk.Control("");
    ASSERT_TRUE(host.WaitForLog("Cache usage=", scans + 1));
    ExpectContent(host.Fetch("/a/cached"), cached);
    EXPECT_TRUE(WaitForHits("/a/cached", 1));
}

TEST_F(CacheTest, ReloadKeepsTheCopiesServedMostRecentlyNotTheNewest) {
    // Three copies written in the order A, B, C, minutes apart; A is then served again.
    struct Copy {
        std::string path;
        std::string content;
        time_t age;
    } copies[] = {{"/a/A", RandomBytes(1000000, 14), 300},
                  {"/a/B", RandomBytes(1000001, 15), 200},
                  {"/a/C", RandomBytes(1000002, 16), 100}};
    for (const Copy& copy : copies)
        host.AddFile(copy.path.substr(1), copy.content);
    ASSERT_TRUE(host.StartServing());
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    for (const Copy& copy : copies) {
        size_t commits = host.CountInLog("Committed ");
        ExpectContent(host.Fetch(copy.path), copy.content);
        ASSERT_TRUE(host.WaitForLog("Committed ", commits + 1));
        ASSERT_TRUE(WaitUntil([&] { return fs::exists(CopyOfSize(copy.content.size())); },
                              "the copy of " + copy.path + " is named"));
        SetAccessTime(CopyOfSize(copy.content.size()), {now.tv_sec - copy.age, 0});
    }
    ExpectContent(host.Fetch("/a/A"), copies[0].content);
    ASSERT_TRUE(WaitForHits("/a/A", 1));
    struct stat status {};
    ASSERT_EQ(::stat(CopyOfSize(copies[0].content.size()).c_str(), &status), 0);
    EXPECT_GE(status.st_atim.tv_sec, now.tv_sec) << "the hit refreshed the copy's access time";

    host.Tessactl({"store", "set-cache-size", "2500000"});
    Reload(0);
    ASSERT_TRUE(host.WaitForLog("Cache usage=", 2));
    EXPECT_TRUE(fs::exists(CopyOfSize(copies[0].content.size()))) << "A, served last, is kept";
    EXPECT_FALSE(fs::exists(CopyOfSize(copies[1].content.size()))) << "B is the coldest";
    EXPECT_TRUE(fs::exists(CopyOfSize(copies[2].content.size())));
}

TEST_F(CacheTest, ClientsRacingForOneUncachedResourceAllGetItAndLeaveOneCopy) {
    std::string content = RandomBytes(8 * kMiB, 4);
    host.AddFile("a/eight", content);
    ASSERT_TRUE(host.StartServing());

    std::vector<std::thread> clients;
    std::atomic<int> correct{0};
    for (int client = 0; client < 16; ++client) {
        clients.emplace_back([&] {
            FetchReply reply = host.Fetch("/a/eight");
            if (reply.result.outcome == Client::FetchOutcome::Success && reply.content == content)
                ++correct;
        });
    }
    for (std::thread& client : clients)
        client.join();
    EXPECT_EQ(correct.load(), 16);

    ASSERT_TRUE(host.WaitForLog("Committed "));
    ASSERT_TRUE(WaitForCopy(host.CacheDir(), content.size()));
    EXPECT_EQ(ReadFile(CacheFiles(host.CacheDir()).at(0)), content);
    Reload(0);
    EXPECT_TRUE(host.WaitForLog("Rescanning cache: 1 files listed, 8388608 bytes accounted"));
}

TEST_F(CacheTest, DamagedCopyIsNeverServedAndIsReplacedByAGoodOne) {
    struct Case {
        const char* name;
        void (*damage)(const fs::path& copy);
    } cases[] = {
        {"truncated", [](const fs::path& copy) { fs::resize_file(copy, 100); }},
        {"grown", [](const fs::path& copy) { std::ofstream(copy, std::ios::app) << "extra"; }},
        {"replaced by a directory",
         [](const fs::path& copy) {
             fs::remove(copy);
             fs::create_directory(copy);
         }},
        {"replaced by a link to a file of its size",
         [](const fs::path& copy) {
             fs::path planted = copy.parent_path().parent_path() / "planted";
             std::ofstream(planted) << std::string(fs::file_size(copy), 'p');
             fs::remove(copy);
             fs::create_symlink(planted, copy);
         }},
        {"replaced by a FIFO",
         [](const fs::path& copy) {
             fs::remove(copy);
             ASSERT_EQ(::mkfifo(copy.c_str(), 0644), 0);
         }},
    };
    std::string content = RandomBytes(5000, 5);
    host.AddFile("a/x", content);
    ASSERT_TRUE(host.StartServing());
    ServeAndCache("/a/x", content);

    size_t corrupted = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path copy = CacheFiles(host.CacheDir()).at(0);
        c.damage(copy);
        ServeAndCache("/a/x", content);
        EXPECT_TRUE(host.WaitForLog("Corrupted cache item", ++corrupted));
        EXPECT_EQ(ReadFile(copy), content);
    }
}

TEST_F(CacheTest, FullCacheFileSystemCostsTheCopiesNotTheResponses) {
    fs::create_directories(host.CacheDir());
    if (::mount("tessad-test", host.CacheDir().c_str(), "tmpfs", 0, "size=1m") != 0) {
        GTEST_SKIP() << "cannot mount a small tmpfs as the cache directory: "
                     << std::strerror(errno);
    }
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{host.CacheDir()};

    std::string big = RandomBytes(3 * kMiB, 6);
    std::string small = RandomBytes(100000, 7);
    host.AddFile("a/big", big);
    host.AddFile("a/small", small);
    ASSERT_TRUE(host.StartServing());

    // Each copy fails after its response ended: the next round waits for it, or it would be
    // served without a copy of its own while that one is still being written.
    for (size_t round = 1; round <= 3; ++round) {
        ExpectContent(host.Fetch("/a/big"), big);
        EXPECT_TRUE(
            host.WaitForLog("Failed to write content to cache file for resource /a/big", round));
    }
    ASSERT_TRUE(WaitUntil([&] { return CacheFiles(host.CacheDir()).empty(); },
                          "the failed copies are deleted"));

    // The failed copies gave their room back: a copy that fits is still made.
    ServeAndCache("/a/small", small);
    ExpectContent(host.Fetch("/a/small"), small);
    EXPECT_TRUE(WaitForHits("/a/small", 1));
}

TEST_F(CacheTest, DeletedCacheDirectoryCostsOnlyCopiesUntilAReloadMakesItAgain) {
    std::string content = RandomBytes(20000, 8);
    host.AddFile("a/x", content);
    ASSERT_TRUE(host.StartServing());
    ServeAndCache("/a/x", content);

    fs::remove_all(host.CacheDir());
    ExpectContent(host.Fetch("/a/x"), content);
    ExpectContent(host.Fetch("/a/x"), content);
    EXPECT_FALSE(fs::exists(host.CacheDir()));

    Reload(0);
    ASSERT_TRUE(host.WaitForLog("Cache usage=", 2));
    EXPECT_TRUE(fs::is_directory(host.CacheDir()));
    ServeAndCache("/a/x", content);
}

TEST_F(CacheTest, ReloadsDuringTransfersLoseNoByteAndLeaveTheCountRight) {
    host.Tessactl({"store", "set-cache-size", std::to_string(4 * kMiB)});
    std::vector<std::string> contents;
    for (uint32_t index = 0; index < 12; ++index) {
        // 64 KiB to 3 MiB: several copies fit, the larger ones evict others.
        contents.push_back(RandomBytes((64u << 10) * (1u + index * index / 3), 100 + index));
        host.AddFile("r/" + std::to_string(index), contents.back());
    }
    ASSERT_TRUE(host.StartServing());

    std::atomic<bool> stop{false};
    std::atomic<int> transfers{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> clients;
    for (uint32_t client = 0; client < 8; ++client) {
        clients.emplace_back([&, client] {
            std::mt19937 pick(client);
            while (!stop) {
                size_t index = pick() % contents.size();
                FetchReply reply = host.Fetch("/r/" + std::to_string(index));
                bool whole = reply.result.outcome == Client::FetchOutcome::Success &&
                             reply.content == contents[index];
                ++(whole ? transfers : failures);
            }
        });
    }
    for (size_t reload = 0; reload < 10; ++reload) {
        int before = transfers.load();
        ASSERT_TRUE(WaitUntil([&] { return transfers.load() >= before + 10; },
                              "transfers go on between reloads"));
        Reload(reload);
    }
    stop = true;
    for (std::thread& client : clients)
        client.join();
    EXPECT_EQ(failures.load(), 0);

    // Once every copy is whole, the service's list and count match what the directory holds.
    ASSERT_TRUE(WaitUntil(
        [&] {
            try {
                host.Tessactl({"cache", "verify"});
                return true;
            } catch (const std::runtime_error&) {
                return false;
            }
        },
        "every cache file is whole"));
    std::string stats = host.Tessactl({"cache", "stats"});
    size_t files = 0;
    int64_t bytes = 0;
    for (const fs::path& copy : CacheFiles(host.CacheDir())) {
        ++files;
        bytes += static_cast<int64_t>(fs::file_size(copy));
    }
    EXPECT_NE(stats.find("Files:           " + std::to_string(files) + "\n"), std::string::npos)
        << stats;
    EXPECT_NE(stats.find("Bytes:           " + std::to_string(bytes) + "\n"), std::string::npos)
        << stats;
    Reload(10);
    EXPECT_TRUE(host.WaitForLog("Rescanning cache: " + std::to_string(files) + " files listed, " +
                                std::to_string(bytes) + " bytes accounted"));

    // Copies being written may take the cache over its budget for a while; the rescan trims it.
    ASSERT_TRUE(host.WaitForLog("Cache usage=", 12));
    int64_t trimmed = 0;
    for (const fs::path& copy : CacheFiles(host.CacheDir()))
        trimmed += static_cast<int64_t>(fs::file_size(copy));
    EXPECT_LE(trimmed, static_cast<int64_t>(4 * kMiB));
}

TEST_F(CacheTest, CacheSizeZeroOnReloadDeletesTheDirectoryAndKeepsServing) {
    std::string content = RandomBytes(30000, 9);
    host.AddFile("a/x", content);
    ASSERT_TRUE(host.StartServing());
    ServeAndCache("/a/x", content);

    host.Tessactl({"store", "set-cache-size", "0"});
    Reload(0);
    ASSERT_TRUE(host.WaitForLog("Caching is disabled"));
    ASSERT_TRUE(host.WaitForLog("Deleting the cacheDir"));
    EXPECT_TRUE(WaitUntil([&] { return !fs::exists(host.CacheDir()); }, "the directory is gone"));
    for (int round = 0; round < 3; ++round)
        ExpectContent(host.Fetch("/a/x"), content);
    EXPECT_FALSE(fs::exists(host.CacheDir()));
}

TEST_F(CacheTest, TessactlReportsAndRepairsTheDirectory) {
    std::string content = RandomBytes(4000, 10);
    host.AddFile("a/x", content);
    ASSERT_TRUE(host.StartServing());
    ServeAndCache("/a/x", content);
    std::ofstream(host.CacheDir() / (std::string(64, 'f') + "-1-500")) << "short";

    std::string stats = host.Tessactl({"cache", "stats"});
    EXPECT_NE(stats.find("Files:           1\n"), std::string::npos) << stats;
    EXPECT_NE(stats.find("Bytes:           4000\n"), std::string::npos) << stats;
    EXPECT_NE(stats.find("Budget:          536870912 bytes\n"), std::string::npos) << stats;
    EXPECT_NE(stats.find("Not whole:       1"), std::string::npos) << stats;

    EXPECT_THROW(host.Tessactl({"cache", "verify"}), std::runtime_error);
    std::string fixed = host.Tessactl({"cache", "verify", "--fix"});
    EXPECT_NE(fixed.find("-1-500: 5 bytes, its name says 500, deleted"), std::string::npos)
        << fixed;
    EXPECT_NO_THROW(host.Tessactl({"cache", "verify"}));
    EXPECT_EQ(CacheFiles(host.CacheDir()).size(), 1u);
}

}  // namespace
}  // namespace Tessary::IntegrationTest
