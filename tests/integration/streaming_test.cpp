// Content on the wire, from the datastore (written through to the cache) and from the cache
// copy: every size arrives byte for byte, slow and vanishing readers cost only their own
// response, and a file that shrinks or grows under a transfer never arrives as complete.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/integration/tessadFixture.h"

namespace Tessary::IntegrationTest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kLargest = 512 * kMiB;  // the largest resource the service serves

// Writes a file of `size` bytes that differ everywhere (1 MiB blocks of their own), without
// holding it in memory.
void WriteDistinctFile(const fs::path& path, uint64_t size) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (uint64_t offset = 0; offset < size; offset += kMiB) {
        std::string block = RandomBytes(std::min(kMiB, size - offset), 1000 + offset / kMiB);
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
}

// Compares the content as it arrives with a file, without holding either in memory.
class FileComparer : public Client::ResponseHandler {
  public:
    explicit FileComparer(const fs::path& expected) : file(::open(expected.c_str(), O_RDONLY)) {}
    ~FileComparer() override { ::close(file); }

    void OnContent(const char* data, size_t size) override {
        std::string expected(size, '\0');
        ssize_t got = ::pread(file, expected.data(), size, static_cast<off_t>(bytes));
        if (got != static_cast<ssize_t>(size) || std::memcmp(expected.data(), data, size) != 0) {
            if (firstDifference < 0)
                firstDifference = static_cast<int64_t>(bytes);
        }
        bytes += size;
    }

    uint64_t bytes = 0;
    int64_t firstDifference = -1;

  private:
    int file;
};

class StreamingTest : public TessadTest {
  protected:
    void SetUp() override {
        host.Tessactl({"store", "set-cache-size", std::to_string(2 * kLargest)});
        ASSERT_TRUE(host.StartServing());
    }

    // The one copy in the cache directory.
    fs::path OnlyCacheCopy() const {
        for (const fs::directory_entry& entry : fs::directory_iterator(host.CacheDir())) {
            if (entry.is_regular_file() && !entry.path().filename().string().starts_with('.'))
                return entry.path();
        }
        return {};
    }

    // Sends the request and reads the response's DataMap, leaving the content to be read.
    static void RequestAndReadHeader(Client::UnixStream& stream, const std::string& path) {
        ASSERT_EQ(stream.SendAll(FetchRequestMap(path).Encoded(), 1000).status,
                  Client::IoStatus::Ok);
        std::string header(4, '\0');
        ASSERT_EQ(stream.ReadFull(header.data(), 4, 10000).status, Client::IoStatus::Ok);
        header.resize(4 + ReadBigEndian32(header));
        ASSERT_EQ(stream.ReadFull(header.data() + 4, header.size() - 4, 10000).status,
                  Client::IoStatus::Ok);
    }

    // Fetches the resource and compares it with its repository file.
    void ExpectWhole(const std::string& path, uint64_t size) {
        FileComparer comparer(host.RepositoryDir() / path.substr(1));
        Client::FetchResult result = host.Fetch({path, "", ""}, comparer, 60s);
        EXPECT_EQ(result.outcome, Client::FetchOutcome::Success) << result.detail;
        EXPECT_EQ(result.header.contentSize, static_cast<int64_t>(size));
        EXPECT_EQ(comparer.bytes, size);
        EXPECT_EQ(comparer.firstDifference, -1)
            << "content differs from offset " << comparer.firstDifference;
    }

    struct PartlyRead {
        Client::UnixStream stream;
        size_t header = 0;  // the answer's bytes before the content
        size_t read = 0;    // bytes read so far, header included
    };

    // Connects, sends the request, and reads the answer's header plus `contentBytes` of content.
    PartlyRead StartReading(const std::string& path, size_t contentBytes) {
        Client::UnixStream stream = host.Connect();
        EXPECT_EQ(stream.SendAll(FetchRequestMap(path).Encoded(), 1000).status,
                  Client::IoStatus::Ok);
        std::string bytes;
        size_t headerAndBody = 0;
        while (bytes.size() < std::max<size_t>(headerAndBody, 4)) {
            std::string chunk(64 << 10, '\0');
            Client::IoResult read = stream.ReadSome(chunk.data(), chunk.size(), 10000);
            if (read.status != Client::IoStatus::Ok || read.bytes == 0)
                break;
            bytes.append(chunk.data(), read.bytes);
            if (headerAndBody == 0 && bytes.size() >= 4)
                headerAndBody = 4 + ReadBigEndian32(bytes) + contentBytes;
        }
        EXPECT_GE(bytes.size(), headerAndBody) << "the service stopped early";
        return {std::move(stream), headerAndBody - contentBytes, bytes.size()};
    }

    static uint32_t ReadBigEndian32(const std::string& bytes) {
        return static_cast<uint32_t>(static_cast<unsigned char>(bytes[0])) << 24 |
               static_cast<uint32_t>(static_cast<unsigned char>(bytes[1])) << 16 |
               static_cast<uint32_t>(static_cast<unsigned char>(bytes[2])) << 8 |
               static_cast<uint32_t>(static_cast<unsigned char>(bytes[3]));
    }
};

TEST_F(StreamingTest, EverySizeArrivesWholeFromTheDatastoreAndThenFromTheCopy) {
    for (uint64_t size : {uint64_t{0}, uint64_t{1}, uint64_t{4095}, uint64_t{4096}, uint64_t{4097},
                          kMiB, kLargest}) {
        SCOPED_TRACE("size " + std::to_string(size));
        std::string path = "/sizes/" + std::to_string(size);
        WriteDistinctFile(host.RepositoryDir() / path.substr(1), size);
        size_t commits = host.CountInLog("Committed ");
        size_t hits = host.CountInLog("Accessing " + path + " from cache");
        ExpectWhole(path, size);  // from the datastore, written through
        ASSERT_TRUE(host.WaitForLog("Committed ", commits + 1));
        ExpectWhole(path, size);  // from the copy
        EXPECT_TRUE(host.WaitForLog("Accessing " + path + " from cache", hits + 1));
    }
}

TEST_F(StreamingTest, SlowReaderGetsEveryByteOnBothPaths) {
    WriteDistinctFile(host.RepositoryDir() / "slow/x", 8 * kMiB);
    for (const char* source : {"datastore", "cache"}) {
        SCOPED_TRACE(source);
        FileComparer comparer(host.RepositoryDir() / "slow/x");
        Client::UnixStream stream = host.Connect();
        ASSERT_EQ(stream.SendAll(FetchRequestMap("/slow/x").Encoded(), 1000).status,
                  Client::IoStatus::Ok);
        // 16 KiB at a time, with pauses, so that the service finds the socket full again and
        // again and has to wait for room.
        std::string received;
        for (;;) {
            std::this_thread::sleep_for(1ms);
            std::string chunk(16 << 10, '\0');
            Client::IoResult read = stream.ReadSome(chunk.data(), chunk.size(), 10000);
            if (read.status == Client::IoStatus::EndOfStream)
                break;
            ASSERT_EQ(read.status, Client::IoStatus::Ok);
            received.append(chunk.data(), read.bytes);
        }
        ASSERT_GE(received.size(), 4u);
        size_t header = 4 + ReadBigEndian32(received);
        comparer.OnContent(received.data() + header, received.size() - header);
        EXPECT_EQ(comparer.bytes, 8 * kMiB);
        EXPECT_EQ(comparer.firstDifference, -1);
        ASSERT_TRUE(host.WaitForLog("Committed ", 1));
    }
    EXPECT_TRUE(host.WaitForLog("Accessing /slow/x from cache"));
}

TEST_F(StreamingTest, ReaderThatGoesAwayCostsOnlyItsOwnResponseAndItsCopy) {
    WriteDistinctFile(host.RepositoryDir() / "gone/x", 64 * kMiB);
    { PartlyRead reader = StartReading("/gone/x", kMiB); }  // closed after 1 MiB
    ASSERT_TRUE(host.WaitForLog("Write failed on stream[fd="));
    EXPECT_TRUE(host.WaitForLog("Removing ")) << "the unfinished copy is dropped";
    ExpectWhole("/gone/x", 64 * kMiB);
    ASSERT_TRUE(host.WaitForLog("Committed "));
    { PartlyRead reader = StartReading("/gone/x", kMiB); }
    EXPECT_TRUE(host.WaitForLog("Write failed on stream[fd=", 2));
    ExpectWhole("/gone/x", 64 * kMiB);
    EXPECT_TRUE(host.WaitForLog("Accessing /gone/x from cache", 2)) << "the copy was kept";
}

enum class Change { kTruncateToHalf, kGrow, kRewriteInPlace };

struct ChangeCase {
    const char* name;
    bool fromCache;
    Change change;
    const char* logged;
};

void PrintTo(const ChangeCase& change, std::ostream* os) {
    *os << change.name;
}

class ChangedSourceTest : public StreamingTest, public testing::WithParamInterface<ChangeCase> {};

// The file changes after the first megabyte went out, while its copy is being written: the
// client sees the connection end before the announced size, and no copy made of the mix is
// kept.
TEST_P(ChangedSourceTest, ResponseEndsShortAndNoCopyOfTheMixIsKept) {
    const ChangeCase& change = GetParam();
    constexpr uint64_t kSize = 64 * kMiB;
    WriteDistinctFile(host.RepositoryDir() / "changing/x", kSize);
    fs::path source = host.RepositoryDir() / "changing/x";
    if (change.fromCache) {
        ExpectWhole("/changing/x", kSize);
        ASSERT_TRUE(host.WaitForLog("Committed "));
        source = fs::directory_iterator(host.CacheDir())->path();
    }

    PartlyRead reader = StartReading("/changing/x", kMiB);
    switch (change.change) {
        case Change::kTruncateToHalf:
            fs::resize_file(source, kSize / 2);
            break;
        case Change::kGrow:
            std::ofstream(source, std::ios::binary | std::ios::app) << "more";
            break;
        case Change::kRewriteInPlace: {
            std::fstream file(source, std::ios::binary | std::ios::in | std::ios::out);
            file.seekp(static_cast<std::streamoff>(kSize - kMiB));
            file << std::string(kMiB, 'B');
            break;
        }
    }
    RawReply rest = ReadUntilClosed(reader.stream, 60s);
    EXPECT_TRUE(rest.closed);
    EXPECT_LT(reader.read + rest.bytes.size(), reader.header + kSize)
        << "the response must end short";
    EXPECT_TRUE(host.WaitForLog(change.logged));
    if (change.fromCache) {
        EXPECT_TRUE(host.WaitForLog("Dropping the cache for resource /changing/x"));
    } else {
        EXPECT_TRUE(host.WaitForLog("Removing ")) << "the copy of the mix is dropped";
        EXPECT_TRUE(OnlyCacheCopy().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sources, ChangedSourceTest,
    testing::Values(
        ChangeCase{"DatastoreTruncated", false, Change::kTruncateToHalf,
                   "Content file has less data "},
        ChangeCase{"DatastoreGrown", false, Change::kGrow, "Content file has more data "},
        ChangeCase{"DatastoreRewritten", false, Change::kRewriteInPlace,
                   "Content file for /changing/x changed while it was sent"},
        ChangeCase{"CopyTruncated", true, Change::kTruncateToHalf, "Cache file has less data "},
        ChangeCase{"CopyGrown", true, Change::kGrow, "Cache file has more data "}),
    [](const testing::TestParamInfo<ChangeCase>& info) { return info.param.name; });

enum class Rewritten { kRepositoryFile, kCacheCopy };

struct RewriteCase {
    const char* name;
    uint64_t size;
    uint64_t readBefore;   // content bytes the client has read when the file is rewritten
    uint64_t rewriteFrom;  // the rewrite covers the rest of the file from here
    bool cacheOn;
    Rewritten rewritten;  // a rewritten copy is the one the request is served from
};

void PrintTo(const RewriteCase& rewrite, std::ostream* os) {
    *os << rewrite.name;
}

class RewrittenInPlaceTest : public StreamingTest, public testing::WithParamInterface<RewriteCase> {
  protected:
    void SetUp() override {
        host.Tessactl({"store", "set-cache-size", GetParam().cacheOn ? "1073741824" : "0"});
        ASSERT_TRUE(host.StartServing());
    }
};

// A file rewritten in place (same size) after the service sent its bytes, before the client
// read them: the client gets one version whole, or a response that ends short; never a mix
// presented as complete.
TEST_P(RewrittenInPlaceTest, ClientGetsOneVersionWholeOrAShortResponse) {
    const RewriteCase& rewrite = GetParam();
    const std::string oldVersion(rewrite.size, 'A');
    std::string newVersion = oldVersion;
    newVersion.replace(rewrite.rewriteFrom, std::string::npos, rewrite.size - rewrite.rewriteFrom,
                       'B');
    host.AddFile("rw/x", oldVersion);
    fs::path target = host.RepositoryDir() / "rw/x";
    if (rewrite.rewritten == Rewritten::kCacheCopy) {
        ASSERT_EQ(host.Fetch("/rw/x").content, oldVersion);
        ASSERT_TRUE(host.WaitForLog("Committed "));
        target = OnlyCacheCopy();
        ASSERT_FALSE(target.empty());
    }

    Client::UnixStream stream = host.Connect();
    RequestAndReadHeader(stream, "/rw/x");
    std::string content(rewrite.readBefore, '\0');
    ASSERT_EQ(stream.ReadFull(content.data(), content.size(), 10000).status, Client::IoStatus::Ok);

    {
        std::fstream file(target, std::ios::binary | std::ios::in | std::ios::out);
        file.seekp(static_cast<std::streamoff>(rewrite.rewriteFrom));
        file.write(newVersion.data() + rewrite.rewriteFrom,
                   static_cast<std::streamsize>(rewrite.size - rewrite.rewriteFrom));
    }
    RawReply rest = ReadUntilClosed(stream, 60s);
    ASSERT_TRUE(rest.closed);
    content += rest.bytes;

    if (content.size() == rewrite.size) {
        EXPECT_TRUE(content == oldVersion || content == newVersion)
            << "a mix presented as complete: first 'B' at " << content.find('B') << ", last 'A' at "
            << content.rfind('A');
    } else {
        EXPECT_LT(content.size(), rewrite.size);
        EXPECT_TRUE(host.WaitForLog(" changed while it was sent"));
    }
}

constexpr uint64_t kKiB = 1024;
constexpr uint64_t kSmall = 48 * kKiB;
constexpr uint64_t kLarge = 6 * kMiB;

INSTANTIATE_TEST_SUITE_P(
    Sources, RewrittenInPlaceTest,
    testing::Values(
        RewriteCase{"SmallCacheOff", kSmall, 16 * kKiB, 0, false, Rewritten::kRepositoryFile},
        RewriteCase{"SmallWrittenThrough", kSmall, 16 * kKiB, 0, true, Rewritten::kRepositoryFile},
        RewriteCase{"SmallCopy", kSmall, 16 * kKiB, 0, true, Rewritten::kCacheCopy},
        RewriteCase{"LargeCacheOff", kLarge, kLarge - 100 * kKiB, kLarge - 512 * kKiB, false,
                    Rewritten::kRepositoryFile},
        RewriteCase{"LargeWrittenThrough", kLarge, kLarge - 100 * kKiB, kLarge - 512 * kKiB, true,
                    Rewritten::kRepositoryFile},
        RewriteCase{"LargeCopy", kLarge, kLarge - 100 * kKiB, kLarge - 512 * kKiB, true,
                    Rewritten::kCacheCopy}),
    [](const testing::TestParamInfo<RewriteCase>& info) { return info.param.name; });

// A hit refreshes its copy's access time (at most once a minute), which moves the copy's change
// time too, while other transfers of the copy may be under way. The content is the same, so
// those transfers still complete. The access time is set here as a hit sets it.
TEST_F(StreamingTest, ACopysAccessTimeSetDuringATransferLeavesItWhole) {
    const std::string version(kLarge, 'A');
    host.AddFile("hot/x", version);
    ASSERT_EQ(host.Fetch("/hot/x").content, version);
    ASSERT_TRUE(host.WaitForLog("Committed "));
    fs::path copy = OnlyCacheCopy();
    ASSERT_FALSE(copy.empty());

    Client::UnixStream stream = host.Connect();
    RequestAndReadHeader(stream, "/hot/x");
    std::string content(kMiB, '\0');
    ASSERT_EQ(stream.ReadFull(content.data(), content.size(), 10000).status, Client::IoStatus::Ok);
    const timespec accessedNow[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
    ASSERT_EQ(::utimensat(AT_FDCWD, copy.c_str(), accessedNow, 0), 0);
    RawReply rest = ReadUntilClosed(stream, 60s);
    ASSERT_TRUE(rest.closed);
    content += rest.bytes;
    EXPECT_EQ(content.size(), version.size());
    EXPECT_TRUE(content == version);
    EXPECT_EQ(host.Log().find("changed while it was sent"), std::string::npos);
}

}  // namespace
}  // namespace Tessary::IntegrationTest
