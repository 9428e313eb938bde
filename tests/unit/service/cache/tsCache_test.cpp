/*
 * Exercises TsCache, a disk cache of copies of datastore files limited by size, using a fresh
 * temporary directory for each test. A copy is begun by Add, which returns a file to write and
 * counts its full size at once. It then either gets its name and joins the list through Commit, or
 * is deleted with its bytes returned through Drop. Lookup then serves it only if the status of its
 * source still matches. Init scans the directory into a list ordered by access time, within the
 * budget returned by the fixture's lambda, so each test sets `budget` before Init. GetSnapshot and
 * GetUsage expose the list and the byte count that the assertions check against the disk.
 */
#include "service/cache/tsCache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/plinth/exception.h"
#include "platform/plinth/systemFactory.h"

namespace Tessary {
namespace {

namespace fs = std::filesystem;

timespec At(int64_t seconds, long nanoseconds = 0) {
    return {seconds, nanoseconds};
}

// The status of a datastore file as the service sees it; the fields a copy records besides the
// version default to those of one file.
struct stat Source(timespec mtime, int64_t size, ino_t inode = 100, timespec changed = {50, 5}) {
    // Zero-initialised, so every field not set below is zero and two calls with the same arguments
    // give identical structures.
    struct stat status {};
    // A fixed device number. The "another device" case changes it to make a different source.
    status.st_dev = 2049;
    status.st_ino = inode;
    status.st_mode = S_IFREG | 0644;
    status.st_size = size;
    status.st_mtim = mtime;
    status.st_ctim = changed;
    return status;
}

using StatusTimeField = timespec stat::*;

// A pointer to member lets one helper read either st_mtim or st_atim. EXPECT_EQ is used because
// ASSERT_ cannot be used in a function that returns a value.
timespec StatusTime(const fs::path& file, StatusTimeField field) {
    struct stat status {};
    EXPECT_EQ(::stat(file.c_str(), &status), 0) << file;
    return status.*field;
}

// Directory order is unspecified, so callers only compare results that are empty or hold a single
// name.
std::vector<std::string> NamesIn(const fs::path& directory) {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(directory))
        names.push_back(entry.path().filename().string());
    return names;
}

// From the start, at offsets of its own as the service does: a copy served to one request may
// be served to others at the same time.
std::string ReadAll(Plinth::System::File& file) {
    std::string content;
    char chunk[4096];
    ssize_t count = 0;
    // pread at offset content.size() never moves the descriptor's shared offset. The loop stops at
    // end of file (0) or on an error (-1), returning whatever was read by then.
    while ((count = ::pread(file.GetDescriptor(), chunk, sizeof chunk,
                            static_cast<off_t>(content.size()))) > 0) {
        content.append(chunk, static_cast<size_t>(count));
    }
    return content;
}

// A cache over a fresh directory whose budget the test sets before each Init.
class TsCacheTest : public testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place. The cache directory inside it is not created
        // here: Init or PlaceFile creates it.
        char pattern[] = "/tmp/tscache-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        base = pattern;
        directory = base / "cache";
        // The lambda reads `budget` each time it is called, so a change made before the next Init
        // takes effect.
        cache = Plinth::MakeRef<TsCache>(directory.string(), [this] { return budget; });
    }
    // Removes everything under base, including the cache directory and the "planted" and
    // "elsewhere" files that some tests create beside it.
    void TearDown() override { fs::remove_all(base); }

    fs::path FileOf(const std::string& path, int64_t mtime, int64_t size) const {
        return directory / cache->GetCacheFileId(path, mtime, size);
    }

    // A file in the cache directory whose access time orders it (larger is more recent).
    void PlaceFile(const std::string& name, int64_t size, int64_t accessTime) const {
        // PlaceFile may run before any Init has created the directory.
        fs::create_directories(directory);
        std::ofstream(directory / name) << std::string(static_cast<size_t>(size), 'x');
        // Index 0 is the access time and index 1 the modification time. UTIME_OMIT keeps the
        // modification time the write gave, so only the access time orders the file in a scan.
        timespec times[2] = {{accessTime, 0}, {0, UTIME_OMIT}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (directory / name).c_str(), times, 0), 0);
    }

    // Adds, writes and commits one copy, as a request that served the whole content does.
    void Store(const std::string& path, timespec mtime, const std::string& content) {
        // Source fills in the default inode and change time, so two Stores with the same path and
        // time describe the same source file.
        Store(path, Source(mtime, static_cast<int64_t>(content.size())), content);
    }
    void Store(const std::string& path, const struct stat& source, const std::string& content) {
        // The path, time and size identify the copy. Commit and Drop must be given the same values
        // as Add.
        timespec mtime = source.st_mtim;
        auto size = static_cast<int64_t>(content.size());
        Plinth::Ref<Plinth::System::File> file = cache->Add(path, mtime, size, source);
        ASSERT_EQ(file->Write(content.data(), content.size()), content.size());
        // The copy is closed before it is committed, as a request does once it has written
        // everything.
        file->Close();
        cache->Commit(path, mtime, size);
    }

    std::vector<std::string> Items() const { return cache->GetSnapshot().items; }
    int64_t UsedBytes() const { return cache->GetSnapshot().usedBytes; }

    // Has the same form as an id: 64 characters, then the modification seconds and the size, each
    // after a dash. The scan compares the last field with the file's real size.
    static std::string Name(char digit, int64_t size) {
        return std::string(64, digit) + "-1700000000-" + std::to_string(size);
    }

    fs::path base;
    fs::path directory;
    // In bytes. The cache reads it through the lambda at each Init.
    int64_t budget = 1000;
    Plinth::Ref<TsCache> cache;
};

TEST_F(TsCacheTest, FileIdIsTheDigestOfThePathWithTimeAndSize) {
    // The expected id is a 64-character hex digest followed by the whole seconds and the size. The
    // nanoseconds play no part in it.
    EXPECT_EQ(cache->GetCacheFileId("abc", 1700000000, 42),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad-1700000000-42");
}

TEST_F(TsCacheTest, ScanKeepsTheNewestFilesThatFitAndDeletesFromTheFirstThatOverflows) {
    // Copies are kept newest first until one does not fit, and that copy and every older one are
    // deleted. For example, with sizes 5, 30, 50 and a budget of 60: 50 fits, 30 would make 80, so
    // both 30 and the 5 are deleted.
    struct Case {
        const char* name;
        std::vector<int64_t> sizesOldestFirst;
        int64_t budget;
        std::vector<int64_t> keptNewestFirst;
    } cases[] = {
        {"all fit", {40, 30, 50}, 200, {50, 30, 40}},
        {"exact fit stops at the overflow", {40, 30, 50}, 80, {50, 30}},
        {"a smaller older file is not kept", {5, 30, 50}, 60, {50}},
        {"newest alone too big", {10, 20, 90}, 80, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty directory, scanned again by the same cache object.
        fs::remove_all(directory);
        std::vector<std::string> names;
        for (size_t i = 0; i < c.sizesOldestFirst.size(); ++i) {
            names.push_back(Name(static_cast<char>('a' + i), c.sizesOldestFirst[i]));
            // A larger index gets a later access time, so the last file placed is the newest.
            PlaceFile(names.back(), c.sizesOldestFirst[i], 1000 + static_cast<int64_t>(i));
        }
        budget = c.budget;
        cache->Init();

        std::vector<std::string> expected;
        int64_t expectedBytes = 0;
        for (int64_t size : c.keptNewestFirst) {
            // Maps each kept size back to its name. This works because the sizes within a case are
            // distinct.
            auto position = std::find(c.sizesOldestFirst.begin(), c.sizesOldestFirst.end(), size);
            expected.push_back(names[static_cast<size_t>(position - c.sizesOldestFirst.begin())]);
            expectedBytes += size;
        }
        EXPECT_EQ(Items(), expected);
        EXPECT_EQ(UsedBytes(), expectedBytes);
        // Copies that are not kept are deleted, not just left out of the list.
        size_t onDisk = std::distance(fs::directory_iterator(directory), fs::directory_iterator());
        EXPECT_EQ(onDisk, expected.size());
    }
}

TEST_F(TsCacheTest, ScanSkipsWhatIsNotACopyAndDeletesBadlySizedOnes) {
    PlaceFile(Name('a', 10), 10, 1000);
    // A hidden file is neither listed nor deleted.
    PlaceFile(".hidden-5", 5, 1000);
    // The prefix of a copy that was never committed. The scan deletes it even though its name does
    // not follow the id form.
    PlaceFile(".tessad-new-3-" + Name('e', 7), 4, 1000);  // a copy cut off by a crash
    PlaceFile("no-size-field-x", 3, 1000);
    // The name claims 100 bytes but the file holds 99, so the scan deletes it.
    PlaceFile(Name('b', 100), 99, 1000);
    // A directory and a symlink with id-like names are left alone and not listed.
    fs::create_directories(directory / Name('c', 4096));
    fs::create_symlink(directory / Name('a', 10), directory / Name('d', 10));

    cache->Init();

    EXPECT_EQ(Items(), std::vector<std::string>{Name('a', 10)});
    EXPECT_EQ(UsedBytes(), 10);
    EXPECT_TRUE(fs::exists(directory / ".hidden-5"));
    EXPECT_FALSE(fs::exists(directory / (".tessad-new-3-" + Name('e', 7))));
    EXPECT_TRUE(fs::exists(directory / "no-size-field-x"));
    EXPECT_TRUE(fs::is_directory(directory / Name('c', 4096)));
    EXPECT_TRUE(fs::is_symlink(directory / Name('d', 10)));
    EXPECT_FALSE(fs::exists(directory / Name('b', 100)));
}

// Enough copies that the scan examines them on several threads: what it keeps, in which order
// (by access time, to the nanosecond) and what it deletes are as for a few.
TEST_F(TsCacheTest, LargeScanKeepsEveryCopyInAccessOrderAndDeletesBadlySizedOnes) {
    constexpr int kCopies = 10000;
    // Both numbers are prime, and every index is below kPrime. So i * 7919 % 10007 differs for
    // each i, and the access order is strict and unlike the name order.
    constexpr int kPrime = 10007;  // a multiplier modulo this orders the times unlike the names
    fs::create_directories(directory);
    std::vector<std::pair<long, std::string>> kept;  // access nanoseconds, name
    std::vector<std::string> badlySized;
    for (int i = 0; i < kCopies; ++i) {
        char digits[65];
        // 64 hex digits give each copy an id-shaped name of its own.
        std::snprintf(digits, sizeof digits, "%064x", i);
        // Every thousandth copy (i = 7, 1007, …, 9007: ten in all) claims 2 bytes but holds 1.
        bool bad = i % 1000 == 7;
        std::string name = std::string(digits) + "-1700000000-" + (bad ? "2" : "1");
        std::ofstream(directory / name) << 'x';
        long nanoseconds = static_cast<long>(i) * 7919 % kPrime;
        timespec times[2] = {{1000, nanoseconds}, {0, UTIME_OMIT}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (directory / name).c_str(), times, 0), 0);
        if (bad) {
            badlySized.push_back(name);
        } else {
            kept.emplace_back(nanoseconds, name);
        }
    }
    // 10000 bytes: the 9990 one-byte copies all fit, so none is evicted and only the badly sized
    // ones go.
    budget = kCopies;

    cache->Init();

    // Sorts in descending order of nanoseconds, which is the newest-first order that Items
    // reports. The names never decide the order because the times are distinct.
    std::sort(kept.begin(), kept.end(), std::greater<>());
    std::vector<std::string> expected;
    for (const auto& [nanoseconds, name] : kept)
        expected.push_back(name);
    EXPECT_EQ(Items(), expected);
    EXPECT_EQ(UsedBytes(), static_cast<int64_t>(kept.size()));
    for (const std::string& name : badlySized)
        EXPECT_FALSE(fs::exists(directory / name)) << name;
}

TEST_F(TsCacheTest, SizeZeroDisablesCachingAndDeletesTheDirectory) {
    PlaceFile(Name('a', 10), 10, 1000);
    // A budget of zero turns the cache off. Init then removes the directory along with the copy in
    // it.
    budget = 0;
    cache->Init();
    EXPECT_FALSE(fs::exists(directory));
    EXPECT_THROW(cache->Lookup("/r/a", Source(At(1), 10)), Plinth::Exception);
    try {
        cache->Add("/r/a", At(1), 10, Source(At(1), 10));
        ADD_FAILURE() << "Add succeeded on a disabled cache";
    } catch (const Plinth::Exception& failure) {
        // The message of the exception that Add throws on a disabled cache.
        EXPECT_STREQ(failure.what(), "Cache not initialized");
    }
}

TEST_F(TsCacheTest, ReloadWithSizeZeroEmptiesTheCacheAndRefusesEveryCopy) {
    cache->Init();
    Store("/r/a", At(1), "hello");
    budget = 0;
    // A reload with budget 0 also drops the copy listed before it, along with its 5 bytes.
    cache->Init();
    EXPECT_FALSE(fs::exists(directory));
    EXPECT_TRUE(Items().empty());
    EXPECT_EQ(UsedBytes(), 0);
    EXPECT_THROW(cache->Lookup("/r/a", Source(At(1), 5)), Plinth::Exception);
    EXPECT_THROW(cache->Add("/r/a", At(1), 5, Source(At(1), 5)), Plinth::Exception);
}

TEST_F(TsCacheTest, CommittedCopyIsFoundByItsVersionOnly) {
    cache->Init();
    // The content is 12 bytes, which is the size Lookup must be given.
    Store("/r/a", At(7), "content of a");

    ContentCache::VerifiedCopy hit = cache->Lookup("/r/a", Source(At(7), 12));
    EXPECT_EQ(ReadAll(*hit.file), "content of a");
    // The status handed on with it, which its transfer checks against, is the copy's own.
    struct stat opened {};
    ASSERT_EQ(::fstat(hit.file->GetDescriptor(), &opened), 0);
    EXPECT_EQ(hit.status.st_ino, opened.st_ino);
    EXPECT_EQ(hit.status.st_dev, opened.st_dev);
    EXPECT_EQ(hit.status.st_size, 12);
    // Another time or size gives another id, so these are misses. The stored copy and its 12 bytes
    // stay.
    EXPECT_THROW(cache->Lookup("/r/a", Source(At(8), 12)), Plinth::Exception);
    EXPECT_THROW(cache->Lookup("/r/a", Source(At(7), 13)), Plinth::Exception);
    EXPECT_THROW(cache->Lookup("/r/b", Source(At(7), 12)), Plinth::Exception);
    EXPECT_EQ(UsedBytes(), 12);
}

TEST_F(TsCacheTest, AddUpToTheCapacityIsAcceptedAndOneByteMoreRefused) {
    budget = 100;
    cache->Init();
    // A copy of exactly the budget is accepted. Drop gives its 100 bytes back before the next try.
    EXPECT_NO_THROW(cache->Add("/r/a", At(1), 100, Source(At(1), 100)));
    cache->Drop("/r/a", At(1), 100);
    try {
        cache->Add("/r/b", At(1), 101, Source(At(1), 101));
        ADD_FAILURE() << "a copy above the capacity was accepted";
    } catch (const Plinth::Exception& failure) {
        EXPECT_STREQ(failure.what(), "Resource too big for cache: /r/b");
    }
    // A refused Add reserves nothing.
    EXPECT_EQ(UsedBytes(), 0);
}

TEST_F(TsCacheTest, AddEvictsLeastRecentlyUsedAndAHitMovesACopyToTheFront) {
    // Three 10-byte copies fill the 30-byte budget exactly.
    budget = 30;
    cache->Init();
    Store("/r/a", At(1), std::string(10, 'a'));
    Store("/r/b", At(1), std::string(10, 'b'));
    Store("/r/c", At(1), std::string(10, 'c'));
    cache->Lookup("/r/a", Source(At(1), 10));  // a is now the most recent, b the least

    // The order is now a, c, b. Evicting b leaves 20, and 20 + 15 = 35 still exceeds 30. Evicting
    // c leaves 10, and 10 + 15 = 25 fits.
    Store("/r/d", At(1), std::string(15, 'd'));  // needs 15: b and then c go

    EXPECT_EQ(Items(), (std::vector<std::string>{cache->GetCacheFileId("/r/d", 1, 15),
                                                 cache->GetCacheFileId("/r/a", 1, 10)}));
    EXPECT_EQ(UsedBytes(), 25);
    EXPECT_FALSE(fs::exists(FileOf("/r/b", 1, 10)));
    EXPECT_FALSE(fs::exists(FileOf("/r/c", 1, 10)));
    EXPECT_TRUE(fs::exists(FileOf("/r/a", 1, 10)));
}

TEST_F(TsCacheTest, UsageCountsListedCopiesAndTheBytesOfCopiesBeingWritten) {
    budget = 100;
    cache->Init();
    Store("/r/a", At(1), std::string(10, 'a'));
    Plinth::Ref<Plinth::System::File> writing = cache->Add("/r/b", At(1), 20, Source(At(1), 20));

    ContentCache::Usage usage = cache->GetUsage();
    // The count of files covers listed copies only, while usedBytes also counts the 20 bytes
    // reserved by Add: 10 + 20 = 30.
    EXPECT_EQ(usage.files, 1) << "a copy being written cannot be served yet";
    EXPECT_EQ(usage.usedBytes, 30);
    EXPECT_EQ(usage.budgetBytes, 100);
    // Returns the reservation so that no copy is left half written.
    cache->Drop("/r/b", At(1), 20);
}

TEST_F(TsCacheTest, DropOfAnUncommittedCopyDeletesItAndGivesItsBytesBack) {
    cache->Init();
    Plinth::Ref<Plinth::System::File> file = cache->Add("/r/a", At(1), 50, Source(At(1), 50));
    file->Write("partial", 7);
    // The full declared 50 bytes are counted, not the 7 bytes written.
    EXPECT_EQ(UsedBytes(), 50);
    cache->Drop("/r/a", At(1), 50);
    EXPECT_EQ(UsedBytes(), 0);
    EXPECT_TRUE(Items().empty());
    EXPECT_FALSE(fs::exists(FileOf("/r/a", 1, 50)));
}

TEST_F(TsCacheTest, DamagedCopyIsNeverReturnedAndIsRemovedWithItsBytes) {
    struct Case {
        const char* name;
        // A plain function pointer, which the capture-less lambdas below convert to.
        void (*damage)(const fs::path& file);
    } cases[] = {
        {"truncated", [](const fs::path& file) { fs::resize_file(file, 3); }},
        {"grown", [](const fs::path& file) { std::ofstream(file, std::ios::app) << "more"; }},
        {"replaced by a directory",
         [](const fs::path& file) {
             fs::remove(file);
             fs::create_directory(file);
         }},
        {"replaced by a link to a file of its size",
         [](const fs::path& file) {
             // The planted file sits beside the cache directory and has 10 bytes, the copy's size,
             // so only the link itself differs.
             fs::path planted = file.parent_path().parent_path() / "planted";
             std::ofstream(planted) << "9876543210";
             fs::remove(file);
             fs::create_symlink(planted, file);
         }},
        {"replaced by a FIFO",
         [](const fs::path& file) {
             fs::remove(file);
             ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0);
         }},
    };
    cache->Init();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case's failed Lookup removed the copy, so its name is free again here.
        Store("/r/a", At(1), "0123456789");
        c.damage(FileOf("/r/a", 1, 10));
        try {
            cache->Lookup("/r/a", Source(At(1), 10));
            ADD_FAILURE() << "a damaged copy was returned";
        } catch (const Plinth::Exception& failure) {
            EXPECT_EQ(std::string(failure.what()),
                      "Corrupted cache item: " + cache->GetCacheFileId("/r/a", 1, 10));
        }
        EXPECT_FALSE(fs::exists(FileOf("/r/a", 1, 10)));
        EXPECT_TRUE(Items().empty());
        EXPECT_EQ(UsedBytes(), 0);
    }
}

TEST_F(TsCacheTest, OneWriterPerCopyAndACommitNeverListsTwice) {
    cache->Init();
    Plinth::Ref<Plinth::System::File> first = cache->Add("/r/a", At(1), 4, Source(At(1), 4));
    // Only one writer per copy: a second Add while the first is still open is refused.
    EXPECT_THROW(cache->Add("/r/a", At(1), 4, Source(At(1), 4)), Plinth::Exception);
    first->Write("abcd", 4);
    first->Close();
    cache->Commit("/r/a", At(1), 4);
    // Once the copy is listed, adding it again is refused, and a second Commit does not list it
    // twice.
    EXPECT_THROW(cache->Add("/r/a", At(1), 4, Source(At(1), 4)), Plinth::Exception);
    cache->Commit("/r/a", At(1), 4);
    EXPECT_EQ(Items().size(), 1u);
    EXPECT_EQ(UsedBytes(), 4);
}

TEST_F(TsCacheTest, ReloadLeavesCopiesBeingWrittenAlone) {
    cache->Init();
    Store("/r/done", At(1), "12345");
    Plinth::Ref<Plinth::System::File> committed = cache->Add("/r/a", At(1), 10, Source(At(1), 10));
    Plinth::Ref<Plinth::System::File> dropped = cache->Add("/r/b", At(1), 20, Source(At(1), 20));
    committed->Write("01234", 5);

    cache->Init();  // a reload while both copies are half written
    EXPECT_FALSE(fs::exists(FileOf("/r/a", 1, 10))) << "no partial copy under a real name";
    // Init keeps counting copies still being written: 5 listed + 10 + 20 reserved = 35.
    EXPECT_EQ(UsedBytes(), 35);

    committed->Write("56789", 5);
    committed->Close();
    cache->Commit("/r/a", At(1), 10);
    cache->Drop("/r/b", At(1), 20);
    // The Commit keeps its 10 bytes and the Drop returns 20, leaving 5 + 10 = 15.
    EXPECT_EQ(UsedBytes(), 15);
    EXPECT_EQ(ReadAll(*cache->Lookup("/r/a", Source(At(1), 10)).file), "0123456789");

    cache->Init();  // and the directory agrees with the count afterwards
    EXPECT_EQ(UsedBytes(), 15);
    EXPECT_EQ(Items().size(), 2u);
}

TEST_F(TsCacheTest, CopiesBeingWrittenWhenTheCacheIsDisabledLeaveNothingBehind) {
    cache->Init();
    Plinth::Ref<Plinth::System::File> committed = cache->Add("/r/a", At(1), 10, Source(At(1), 10));
    Plinth::Ref<Plinth::System::File> dropped = cache->Add("/r/b", At(1), 20, Source(At(1), 20));
    budget = 0;
    cache->Init();
    // Commit and Drop of copies begun before the cache was turned off must not throw, and must
    // leave nothing listed or counted.
    cache->Commit("/r/a", At(1), 10);
    cache->Drop("/r/b", At(1), 20);
    EXPECT_TRUE(Items().empty());
    EXPECT_EQ(UsedBytes(), 0);
}

TEST_F(TsCacheTest, MissingDirectoryIsRecreatedByTheNextInit) {
    cache->Init();
    Store("/r/a", At(1), "abc");
    fs::remove_all(directory);
    // With the directory gone, lookups and new copies fail until the next Init.
    EXPECT_THROW(cache->Lookup("/r/a", Source(At(1), 3)), Plinth::Exception);
    EXPECT_THROW(cache->Add("/r/b", At(1), 3, Source(At(1), 3)), Plinth::Exception);
    cache->Init();
    EXPECT_TRUE(fs::is_directory(directory));
    // The new scan finds nothing, so the 3 bytes of the lost copy are no longer counted.
    EXPECT_EQ(UsedBytes(), 0);
    Store("/r/b", At(1), "xyz");
    EXPECT_EQ(ReadAll(*cache->Lookup("/r/b", Source(At(1), 3)).file), "xyz");
}

TEST_F(TsCacheTest, CopyHasNoNameUntilItIsWholeAndThenRecordsItsVersion) {
    cache->Init();
    Plinth::Ref<Plinth::System::File> file =
        cache->Add("/r/a", At(1700000000, 123456789), 4, Source(At(1700000000, 123456789), 4));
    file->Write("abcd", 4);
    // Before Commit the directory shows no entry at all, not even a temporary name.
    EXPECT_TRUE(NamesIn(directory).empty());
    file->Close();
    cache->Commit("/r/a", At(1700000000, 123456789), 4);

    EXPECT_EQ(NamesIn(directory),
              std::vector<std::string>{cache->GetCacheFileId("/r/a", 1700000000, 4)});
    // The copy's modification time records the source's time down to the nanosecond, although the
    // id keeps only the seconds.
    timespec recorded = StatusTime(FileOf("/r/a", 1700000000, 4), &stat::st_mtim);
    EXPECT_EQ(recorded.tv_sec, 1700000000);
    EXPECT_EQ(recorded.tv_nsec, 123456789);
    char record[200];
    // Fails with -1 if the attribute is missing or larger than the buffer, and ASSERT_GT catches
    // both.
    ssize_t length = ::getxattr(FileOf("/r/a", 1700000000, 4).c_str(), SourceIdentity::kAttribute,
                                record, sizeof record);
    ASSERT_GT(length, 0);
    EXPECT_EQ(std::string(record, static_cast<size_t>(length)),
              SourceIdentity::Of(Source(At(1700000000, 123456789), 4)).Encode());
}

// A file put in the source's place with the same size and modification time (renamed over
// it, or rewritten in place with its time put back) is another file: the copy is not served.
TEST_F(TsCacheTest, CopyServesOnlyTheFileItWasMadeFrom) {
    // Inode 100 and change time 50.000000005, the defaults of Source.
    const struct stat made = Source(At(7, 250000000), 9);
    struct Case {
        const char* name;
        struct stat now;
    } cases[] = {
        {"renamed over: another inode", Source(At(7, 250000000), 9, 101)},
        {"rewritten in place: another change time", Source(At(7, 250000000), 9, 100, At(60, 1))},
        {"another device",
         [&] {
             struct stat other = made;
             other.st_dev = 2050;
             return other;
         }()},
        {"rewritten within the same second", Source(At(7, 750000000), 9)},
    };
    cache->Init();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Store("/r/a", made, "old bytes");
        // A reader opened by a hit, kept through the replacement below.
        Plinth::Ref<Plinth::System::File> reader = cache->Lookup("/r/a", made).file;
        try {
            cache->Lookup("/r/a", c.now);
            ADD_FAILURE() << "a copy of another file was returned";
        } catch (const Plinth::Exception& failure) {
            EXPECT_EQ(std::string(failure.what()),
                      "Outdated cache item: " + cache->GetCacheFileId("/r/a", 7, 9));
        }
        EXPECT_TRUE(Items().empty());
        EXPECT_EQ(UsedBytes(), 0);

        // The new file's copy takes the name; the old copy's reader keeps its bytes.
        Store("/r/a", c.now, "new bytes");
        EXPECT_EQ(ReadAll(*cache->Lookup("/r/a", c.now).file), "new bytes");
        // The replaced copy's open descriptor still reads the old file.
        EXPECT_EQ(ReadAll(*reader), "old bytes");
        EXPECT_THROW(cache->Lookup("/r/a", made), Plinth::Exception);
    }
}

// Only a copy that records its source, and has not been written since the cache named it, can
// be a hit; any other is deleted so that a good copy can take its name.
TEST_F(TsCacheTest, CopyWithoutARecordOrWrittenAfterItWasMadeIsNeverServed) {
    // The id uses the whole seconds 1700000000, while the source's time has 5 nanoseconds.
    const struct stat source = Source(At(1700000000, 5), 5);
    const std::string id = cache->GetCacheFileId("/r/a", 1700000000, 5);
    auto setModified = [&](timespec modified) {
        // Changes only the modification time. UTIME_OMIT leaves the access time alone.
        timespec times[2] = {{0, UTIME_OMIT}, modified};
        ASSERT_EQ(::utimensat(AT_FDCWD, (directory / id).c_str(), times, 0), 0);
    };
    struct Case {
        const char* name;
        std::function<void()> place;
        const char* failure;
    } cases[] = {
        {"no record, written in another second than its name's",
         [&] {
             PlaceFile(id, 5, 1000);
             setModified(At(1700000100, 5));
         },
         "Unrecorded cache item: "},
        {"no record, its source's very time",
         [&] {
             PlaceFile(id, 5, 1000);
             // Even the exact time of the source is not enough without a record.
             setModified(source.st_mtim);
         },
         "Unrecorded cache item: "},
        {"a record of another layout",
         [&] {
             PlaceFile(id, 5, 1000);
             setModified(source.st_mtim);
             // The source's own record with its first character changed to "2", which the case
             // calls another layout.
             std::string record = "2" + SourceIdentity::Of(source).Encode().substr(1);
             ASSERT_EQ(::setxattr((directory / id).c_str(), SourceIdentity::kAttribute,
                                  record.data(), record.size(), 0),
                       0);
         },
         "Unrecorded cache item: "},
        {"rewritten in place after it was made",
         [&] {
             Store("/r/a", source, "abcde");
             // Opening with in|out does not truncate, so the size stays 5 and only the bytes and
             // the modification time change.
             std::ofstream(directory / id, std::ios::in | std::ios::out) << "vwxyz";
         },
         "Corrupted cache item: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Start from nothing, place the file, then let a second Init scan it as it would find it
        // on disk.
        fs::remove_all(directory);
        cache->Init();
        c.place();
        cache->Init();
        try {
            ReadAll(*cache->Lookup("/r/a", source).file);
            ADD_FAILURE() << "the copy was served";
        } catch (const Plinth::Exception& failure) {
            EXPECT_EQ(std::string(failure.what()), c.failure + id);
        }
        EXPECT_FALSE(fs::exists(directory / id));
        EXPECT_EQ(UsedBytes(), 0);
    }
}

TEST_F(TsCacheTest, RecordedSourceSurvivesAReloadAndARestart) {
    const struct stat source = Source(At(1700000000, 123456789), 4, 7, At(1700000001, 42));
    cache->Init();
    Store("/r/a", source, "abcd");
    struct Case {
        const char* name;
        bool restart;
    } cases[] = {{"reload", false}, {"restart", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new object over the same directory can only learn the source from what was recorded on
        // disk.
        if (c.restart)
            cache = Plinth::MakeRef<TsCache>(directory.string(), [this] { return budget; });
        cache->Init();
        EXPECT_EQ(ReadAll(*cache->Lookup("/r/a", source).file), "abcd");
    }
    // Only the inode differs (8 instead of 7), and that alone makes a miss.
    EXPECT_THROW(cache->Lookup("/r/a", Source(At(1700000000, 123456789), 4, 8, At(1700000001, 42))),
                 Plinth::Exception);
}

// A kept descriptor of a copy answers as a fresh open of the copy's name would.
TEST_F(TsCacheTest, KeptCopyIsReusedOnlyWhileItsNameHoldsItUnchanged) {
    const struct stat source = Source(At(7), 8);
    const std::string id = cache->GetCacheFileId("/r/a", 7, 8);
    struct Case {
        const char* name;
        std::function<void(const fs::path& copy)> change;
        const char* served;  // nothing: a miss
    } cases[] = {
        {"replaced at its name while still linked elsewhere",
         [&](const fs::path& copy) {
             // A second link keeps the kept file alive, so only the change of the file behind the
             // name shows it was replaced.
             fs::create_hard_link(copy, base / "elsewhere");
             fs::path next = base / "next";
             std::ofstream(next) << "replaced";
             std::string record = SourceIdentity::Of(source).Encode();
             ASSERT_EQ(::setxattr(next.c_str(), SourceIdentity::kAttribute, record.data(),
                                  record.size(), 0),
                       0);
             // Gives the replacement the source's modification time and a record of the source, so
             // as a fresh file it passes every check. "replaced" has the same 8 bytes as
             // "original".
             timespec times[2] = {{0, UTIME_NOW}, source.st_mtim};
             ASSERT_EQ(::utimensat(AT_FDCWD, next.c_str(), times, 0), 0);
             fs::rename(next, copy);
         },
         "replaced"},
        {"rewritten in place",
         [](const fs::path& copy) {
             // Same length, but the bytes and modification time change, so the copy no longer
             // matches its record.
             std::ofstream(copy, std::ios::in | std::ios::out) << "REWRITE!";
         },
         nullptr},
    };
    cache->Init();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the link left by the previous case. Nothing fails if it does not exist.
        fs::remove(base / "elsewhere");
        Store("/r/a", source, "original");
        EXPECT_EQ(ReadAll(*cache->Lookup("/r/a", source).file), "original");  // kept from here on
        EXPECT_EQ(ReadAll(*cache->Lookup("/r/a", source).file), "original");
        c.change(directory / id);
        if (c.served != nullptr) {
            EXPECT_EQ(ReadAll(*cache->Lookup("/r/a", source).file), c.served);
        } else {
            EXPECT_THROW(cache->Lookup("/r/a", source), Plinth::Exception);
        }
        // Clears whatever the case left under the name, so the next Store can Add it again.
        cache->Drop("/r/a", At(7), 8);
    }
}

// A reload's scan holds no lock that requests need: while it runs, lookups are served from the
// list it replaces, no copy is begun, and copies that join or leave the list meanwhile are
// accounted exactly in the list swapped in.
TEST_F(TsCacheTest, RequestsAreServedWhileAScanIsUnderWay) {
    budget = 100;
    cache->Init();
    Store("/r/a", At(1), "aaaa");
    Store("/r/b", At(1), "bbbbb");
    // Written and closed but not committed, so it can only join the list during the scan.
    Plinth::Ref<Plinth::System::File> writing = cache->Add("/r/c", At(1), 6, Source(At(1), 6));
    ASSERT_EQ(writing->Write("cccccc", 6), 6u);
    writing->Close();

    std::promise<void> scanning;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Runs on the reload thread inside the scan. It reports that the scan has started, then holds
    // the scan until the test releases it.
    cache->SetScanObserver([&] {
        scanning.set_value();
        released.wait();
    });
    std::thread reload([&] { cache->Init(); });
    scanning.get_future().wait();

    auto duringScan = std::async(std::launch::async, [&] {
        EXPECT_EQ(ReadAll(*cache->Lookup("/r/a", Source(At(1), 4)).file), "aaaa");
        try {
            cache->Add("/r/d", At(1), 3, Source(At(1), 3));
            ADD_FAILURE() << "a copy was begun during the scan";
        } catch (const Plinth::Exception& failure) {
            EXPECT_EQ(std::string(failure.what()),
                      "Cache is being rescanned: " + cache->GetCacheFileId("/r/d", 1, 3));
        }
        cache->Commit("/r/c", At(1), 6);
        // Another inode makes b outdated, and it is removed while the scan runs.
        EXPECT_THROW(cache->Lookup("/r/b", Source(At(1), 5, 101)), Plinth::Exception);
    });
    // Bounded, so a request that waits for the scan fails the test instead of hanging it.
    bool answered = duringScan.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // Release and join before the assertion, so the reload thread is never left joinable when the
    // test returns early.
    release.set_value();
    reload.join();
    ASSERT_TRUE(answered) << "requests waited for the scan";
    duringScan.get();

    EXPECT_EQ(Items(), (std::vector<std::string>{cache->GetCacheFileId("/r/c", 1, 6),
                                                 cache->GetCacheFileId("/r/a", 1, 4)}));
    // 6 for c plus 4 for a. b's 5 bytes left with it.
    EXPECT_EQ(UsedBytes(), 10);
    EXPECT_FALSE(fs::exists(FileOf("/r/b", 1, 5)));
    EXPECT_EQ(ReadAll(*cache->Lookup("/r/c", Source(At(1), 6)).file), "cccccc");
    // Cleared, because a second call of the observer would set the satisfied promise again.
    cache->SetScanObserver(nullptr);
    cache->Init();
    EXPECT_EQ(UsedBytes(), 10) << "the directory agrees with the count";
}

TEST_F(TsCacheTest, CopyOfANameAlreadyOnDiskReplacesItWholeUnderItsReader) {
    cache->Init();
    fs::path copy = FileOf("/r/a", 1, 6);
    std::ofstream(copy) << "stale!";  // on disk, not listed: say its delete failed once
    // Opened through the platform factory, not the cache, so the cache knows nothing of it.
    Plinth::Ref<Plinth::System::File> reader = Plinth::System::GetSystemFactory().CreateFile(copy);
    reader->Open(Plinth::System::File::kAccessRead, 0);

    // The new copy replaces the stale name as a whole; the open reader keeps the old file.
    Store("/r/a", At(1), "fresh!");
    EXPECT_EQ(ReadAll(*cache->Lookup("/r/a", Source(At(1), 6)).file), "fresh!");
    EXPECT_EQ(ReadAll(*reader), "stale!");
    EXPECT_EQ(NamesIn(directory).size(), 1u);
}

TEST_F(TsCacheTest, CopyThatIsGoneLeavesTheListWithItsBytes) {
    cache->Init();
    Store("/r/a", At(1), "abc");
    fs::remove(FileOf("/r/a", 1, 3));
    // The open of the missing file fails with a system error, and the copy leaves the list with
    // its 3 bytes.
    EXPECT_THROW(cache->Lookup("/r/a", Source(At(1), 3)), Plinth::SystemException);
    EXPECT_TRUE(Items().empty());
    EXPECT_EQ(UsedBytes(), 0);
    Store("/r/a", At(1), "abc");
    EXPECT_EQ(ReadAll(*cache->Lookup("/r/a", Source(At(1), 3)).file), "abc");
}

TEST_F(TsCacheTest, HitRefreshesAnAccessTimeOlderThanAMinuteOnly) {
    struct Case {
        const char* name;
        time_t age;
        bool refreshed;
    } cases[] = {{"an hour old", 3600, true}, {"half a minute old", 30, false}};
    cache->Init();
    Store("/r/a", At(1), "abc");
    fs::path copy = FileOf("/r/a", 1, 3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        // Moves only the access time back by the case's age.
        timespec times[2] = {{now.tv_sec - c.age, 0}, {0, UTIME_OMIT}};
        ASSERT_EQ(::utimensat(AT_FDCWD, copy.c_str(), times, 0), 0);
        EXPECT_EQ(ReadAll(*cache->Lookup("/r/a", Source(At(1), 3)).file), "abc");
        timespec accessed = StatusTime(copy, &stat::st_atim);
        if (c.refreshed) {
            // A second of slack covers the clock moving past a second boundary between now and the
            // refresh.
            EXPECT_GE(accessed.tv_sec, now.tv_sec - 1);
        } else {
            EXPECT_EQ(accessed.tv_sec, now.tv_sec - c.age);
        }
        // The refresh must not touch the modification time, because it records the version.
        EXPECT_EQ(StatusTime(copy, &stat::st_mtim).tv_sec, 1) << "the version record stays";
    }
}

TEST_F(TsCacheTest, ScanOrdersCopiesByTheirAccessTimeToTheNanosecond) {
    fs::create_directories(directory);
    std::vector<std::string> newestFirst;
    // Three copies in the same second, apart only in nanoseconds: a is newest and c oldest.
    for (long nanoseconds : {900, 500, 100}) {
        std::string name = Name(static_cast<char>('a' + newestFirst.size()), 1);
        PlaceFile(name, 1, 1000);
        timespec times[2] = {{1000, nanoseconds}, {0, UTIME_OMIT}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (directory / name).c_str(), times, 0), 0);
        newestFirst.push_back(name);
    }
    // Two 1-byte copies fit, so the oldest, c, is deleted and dropped from the expected list.
    budget = 2;
    cache->Init();
    newestFirst.pop_back();
    EXPECT_EQ(Items(), newestFirst);
}

}  // namespace
}  // namespace Tessary
