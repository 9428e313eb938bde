#include "service/cache/tsCache.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <memory>
#include <system_error>
#include <thread>

#include "platform/plinth/exception.h"
#include "platform/plinth/stringUtil.h"
#include "platform/plinth/systemFactory.h"
#include "platform/util/util.h"
#include "service/cache/copyThreads.h"
#include "service/repository/reusedDescriptors.h"
#include "service/status/statistics.h"

namespace Tessary {
namespace {

using Plinth::Service::kLogError;
using Plinth::Service::kLogInfo;
using Plinth::Service::kLogVerbose;
using Plinth::Service::kLogWarning;
using Plinth::Service::LogInternal;
using Plinth::System::File;
using Plinth::System::ScopedLock;

// Serving a copy does not write to the disk it lives on (the cache sets access times itself,
// seldom); a link is never followed, and nothing but a plain file can make the open wait.
constexpr int kCopyReadFlags = O_RDONLY | O_NOATIME | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
constexpr mode_t kCopyMode = 0644;
// Removing the last name of a large copy frees its pages in the kernel, milliseconds for tens
// of megabytes, and the request that needs the room waits for it. With a descriptor open past
// the removal that work falls to the descriptor's close, which a copy thread does.
constexpr int64_t kFreedElsewhereFrom = 1 << 20;
// Copies written under a name of their own before they are whole. Anything else hidden in the
// directory is not the cache's and is left alone.
constexpr std::string_view kHiddenPrefix = ".tessad-new-";
// A hit refreshes the copy's access time at most this often, so that a hot copy costs no
// system call per request, and the scan still orders copies by their use to the minute.
constexpr time_t kAccessRefreshSeconds = 60;

// The hex SHA-256 of a resource path, which begins its copies' names. Hashing costs more than
// the rest of a hit's bookkeeping, and a loop is asked for the same resources again and again,
// so each thread remembers the digests of the paths it named last. The text returned is good
// until the thread's next call.
const std::string& PathDigest(const std::string& path) {
    struct Remembered {
        std::string path;
        std::string digest;
    };
    constexpr size_t kRemembered = 64;
    thread_local std::array<Remembered, kRemembered> remembered;
    Remembered& slot = remembered[std::hash<std::string>{}(path) % kRemembered];
    if (slot.digest.empty() || slot.path != path) {
        uint8_t digest[32];
        UTIL_VERIFY(CryptoHash_ComputeSHA256(path.data(), path.size(), digest),
                    "apps/tessad/service/TsCache");
        slot.digest = Plinth::StringUtil::HexEncode(digest, sizeof digest);
        slot.path = path;
    }
    return slot.digest;
}

bool IsHiddenName(std::string_view name) {
    return name.starts_with('.');
}

// Errors of an open that say the name holds something that is not a copy.
bool IsNotACopy(int error) {
    return error == ELOOP || error == ENXIO || error == ENODEV;
}

bool IsAbsent(int error) {
    return error == ENOENT || error == ENOTDIR;
}

// Errors of an unnamed-file open that only say the file system cannot make one.
bool IsUnnamedFileRefused(int error) {
    return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}

// Room for any record SourceIdentity writes.
constexpr size_t kSourceRecordSize = 160;

// The kept descriptor and the name still reach the same file, and nothing about that file
// (content, times, attributes, links) changed since it was verified.
bool IsSameUnchangedFile(const struct stat& named, const struct stat& kept) {
    return named.st_dev == kept.st_dev && named.st_ino == kept.st_ino &&
           SameTime(named.st_ctim, kept.st_ctim);
}

void RecordSource(int descriptor, const SourceIdentity& source, const std::string& filePath) {
    std::string record = source.Encode();
    if (::fsetxattr(descriptor, SourceIdentity::kAttribute, record.data(), record.size(), 0) != 0) {
        int error = errno;
        throw Plinth::SystemException(error, "Failed to record the source of " + filePath);
    }
}

bool NewerAccess(const timespec& a, const timespec& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

Plinth::Ref<File> FileOnDescriptor(const std::string& path, int descriptor) {
    Plinth::Ref<File> file = Plinth::System::GetSystemFactory().CreateFile(path);
    file->Adopt(descriptor);
    return file;
}

// The names of a directory, read in one pass into one buffer, so that a directory of a hundred
// thousand copies costs one allocation rather than one per name while it is scanned.
struct DirectoryNames {
    std::string bytes;  // each name followed by a NUL
    size_t count = 0;

    std::vector<const char*> Each() const {
        std::vector<const char*> each;
        each.reserve(count);
        for (size_t at = 0; at < bytes.size(); at += std::string_view(each.back()).size() + 1)
            each.push_back(bytes.data() + at);
        return each;
    }
};

// What the scan keeps of an entry's status.
struct EntryStatus {
    int error = 0;  // of the examination; the fields below hold only without one
    mode_t mode = 0;
    int64_t size = 0;
    timespec accessTime{};
};

// Below this many names a thread of its own costs more than it saves.
constexpr size_t kNamesPerScanThread = 4096;
constexpr unsigned kMaxScanThreads = 4;

void ExamineEntries(int at, const std::vector<const char*>& names, size_t begin, size_t end,
                    std::vector<EntryStatus>& statuses) {
    for (size_t i = begin; i < end; ++i) {
        struct stat status {};
        if (::fstatat(at, names[i], &status, AT_SYMLINK_NOFOLLOW) != 0) {
            statuses[i].error = errno;
            continue;
        }
        statuses[i] = {0, status.st_mode, static_cast<int64_t>(status.st_size), status.st_atim};
    }
}

// Examines the entries of a directory, without following links, on a few threads at once: for
// a large cache the kernel's work for each name is most of a scan's time, and the names are
// independent of each other.
std::vector<EntryStatus> ExamineEntries(int at, const std::vector<const char*>& names) {
    std::vector<EntryStatus> statuses(names.size());
    size_t parts = std::min<size_t>({std::max(std::thread::hardware_concurrency(), 1u),
                                     kMaxScanThreads, names.size() / kNamesPerScanThread + 1});
    auto partBegin = [&](size_t part) { return names.size() * part / parts; };
    std::vector<std::thread> helpers;
    for (size_t part = 1; part < parts; ++part) {
        try {
            helpers.emplace_back([&, part] {
                ExamineEntries(at, names, partBegin(part), partBegin(part + 1), statuses);
            });
        } catch (const std::system_error&) {
            // No thread to be had: this one examines that part too.
            ExamineEntries(at, names, partBegin(part), partBegin(part + 1), statuses);
        }
    }
    ExamineEntries(at, names, 0, partBegin(1), statuses);
    for (std::thread& helper : helpers)
        helper.join();
    return statuses;
}

int ReadDirectoryNames(DIR* directory, DirectoryNames& names) {
    errno = 0;
    while (const dirent* entry = ::readdir(directory)) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        names.bytes.append(name).push_back('\0');
        ++names.count;
    }
    return errno;
}

Plinth::Exception NotListed(const std::string& id) {
    return Plinth::Exception("Cache item not found: " + id);
}

}  // namespace

bool ParseCacheFileSize(std::string_view name, int64_t& size) {
    size_t dash = name.rfind('-');
    return Plinth::StringUtil::ParseLong(
        dash == std::string_view::npos ? name : name.substr(dash + 1), size);
}

TsCache::TsCache(std::string directory, std::function<int64_t()> cacheSize)
    : logger(Plinth::Service::Logger::Root().CreateLogger("TsCache")),
      directory(std::move(directory)),
      cacheSize(std::move(cacheSize)) {}

std::string TsCache::GetCacheFileId(const std::string& path, int64_t mtime, int64_t size) const {
    const std::string& digest = PathDigest(path);
    std::string id;
    id.reserve(digest.size() + 2 * std::numeric_limits<uint64_t>::digits10 + 4);
    Plinth::StringUtil::AppendDecimal(id.append(digest).append(1, '-'),
                                      static_cast<uint64_t>(mtime));
    Plinth::StringUtil::AppendDecimal(id.append(1, '-'), size);
    LogInternal(*logger, kLogVerbose, "Mapped resource %1 to %2", path, id);
    return id;
}

void TsCache::Init() {
    std::lock_guard<std::mutex> oneAtATime(initLock);
    maxSize = cacheSize();
    if (maxSize == 0) {
        LogInternal(*logger, kLogInfo, "Caching is disabled");
        DeleteCacheDir();
        return;
    }
    LogInternal(*logger, kLogInfo, "Caching enabled with maxSize=%1 bytes", maxSize.load());
    Plinth::Ref<File> cacheDir = Plinth::System::GetSystemFactory().CreateFile(directory);
    if (!cacheDir->IsDirectory()) {
        if (int error = cacheDir->CreateDirectory(File::kCreateParents); error != 0) {
            LogInternal(*logger, kLogError, "Failed to create caching directory %1, error: %2",
                        directory, Plinth::ErrnoFormatter(error));
            return;
        }
    }
    if (!CanRecordSources()) {
        // No copy could be told from one of a file put in its source's place: none is made or
        // served until a reload finds the file system able to record them.
        initialized = false;
        return;
    }

    ScanStart start = BeginScan();
    std::optional<std::vector<CacheItem>> records = ScanDirectory(start);
    if (!records) {
        EndScan();
        return;
    }
    std::sort(records->begin(), records->end(), [](const CacheItem& a, const CacheItem& b) {
        return NewerAccess(a.accessTime, b.accessTime);
    });
    // The copies being written keep their room: they may be committed before the swap.
    Trim(*records, maxSize - start.pendingBytes);
    ScannedIndex scanned;
    ListInto(*records, scanned);
    records.reset();
    if (scanObserver)
        scanObserver();
    SwapIn(scanned);
    // The old list, swapped out, goes here without the lock.
    scanned.index.Clear();
#ifdef __GLIBC__
    // The scan's passing allocations lie between the list's entries: give their pages back, so
    // that a large cache does not keep the memory of its last scan.
    ::malloc_trim(0);
#endif
}

bool TsCache::CanRecordSources() const {
    if (::getxattr(directory.c_str(), SourceIdentity::kAttribute, nullptr, 0) >= 0 ||
        errno == ENODATA) {
        return true;
    }
    int error = errno;
    LogInternal(*logger, kLogError,
                "Caching directory %1 cannot keep extended attributes (%2): copies could not "
                "record the file they were made from, so nothing is cached",
                directory, Plinth::ErrnoFormatter(error));
    return false;
}

TsCache::ScanStart TsCache::BeginScan() {
    ScopedLock<TsCache> guard(*this);
    if (initialized) {
        // What the rescan replaces, so that a reload shows any drift from the directory.
        LogInternal(*logger, kLogVerbose, "Rescanning cache: %1 files listed, %2 bytes accounted",
                    index.Size(), usedBytes);
    }
    scanning = true;
    changedDuringScan.clear();
    ScanStart start;
    for (const auto& [id, copy] : writing) {
        start.pendingNames.insert(id);
        if (!copy.hiddenName.empty())
            start.pendingNames.insert(copy.hiddenName);
        start.pendingBytes += copy.size;
    }
    return start;
}

void TsCache::SwapIn(ScannedIndex& scanned) {
    ScopedLock<TsCache> guard(*this);
    int64_t listedBytes = scanned.bytes;
    for (const auto& [id, listed] : changedDuringScan) {
        int64_t size = 0;
        ParseCacheFileSize(id, size);
        if (scanned.index.Remove(id))
            listedBytes -= size;
        if (listed) {
            scanned.index.PushFront(id);
            listedBytes += size;
        }
    }
    EndScanLocked();
    int64_t pendingBytes = 0;
    for (const auto& [id, copy] : writing)
        pendingBytes += copy.size;
    usedBytes = listedBytes + pendingBytes;
    index.Swap(scanned.index);
    // The rescan may have found other files under the names: each is opened anew.
    openCopies.Clear();
    LogInternal(*logger, kLogInfo, "Cache usage=%1%% (%2 of %3 bytes)", usedBytes * 100 / maxSize,
                usedBytes, maxSize.load());
    initialized = true;
}

void TsCache::EndScan() {
    ScopedLock<TsCache> guard(*this);
    EndScanLocked();
}

void TsCache::EndScanLocked() {
    scanning = false;
    changedDuringScan.clear();
}

void TsCache::NoteChange(const std::string& id, bool listed) {
    if (scanning)
        changedDuringScan[id] = listed;
}

std::optional<std::vector<TsCache::CacheItem>> TsCache::ScanDirectory(const ScanStart& start) {
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(directory.c_str()), ::closedir);
    DirectoryNames names;
    int error = listing ? ReadDirectoryNames(listing.get(), names) : errno;
    if (error != 0) {
        LogInternal(*logger, kLogError, "Failed to list caching directory %1, error: %2", directory,
                    Plinth::ErrnoFormatter(error));
        return std::nullopt;
    }
    LogInternal(*logger, kLogVerbose, "Found %1 files in cache directory", names.count);
    std::vector<const char*> each = names.Each();
    std::vector<EntryStatus> statuses = ExamineEntries(::dirfd(listing.get()), each);
    std::vector<CacheItem> records;
    records.reserve(names.count);
    for (size_t i = 0; i < each.size(); ++i) {
        std::string name(each[i]);
        const EntryStatus& examined = statuses[i];
        if (start.pendingNames.contains(name))
            continue;
        if (IsHiddenName(name)) {
            LogInternal(*logger, kLogVerbose, "Skip hidden file: %1", FilePath(name));
            // A copy that was being written when the service stopped: never whole.
            if (name.starts_with(kHiddenPrefix))
                RemoveFile(name);
            continue;
        }
        if (!IsPlainFile(name, examined.error, examined.mode))
            continue;
        int64_t expected = 0;
        if (!ParseCacheFileSize(name, expected)) {
            LogInternal(*logger, kLogError, "Unable to access cache file %1: %2", FilePath(name),
                        "no size at the end of its name");
            continue;
        }
        if (expected != examined.size) {
            LogInternal(*logger, kLogWarning, "Bad size cache file %1 (expected=%2, actual=%3)",
                        name, expected, examined.size);
            RemoveFile(name);
            continue;
        }
        records.push_back({CacheIndex::Detach(name), examined.size, examined.accessTime});
    }
    return records;
}

void TsCache::ListInto(std::vector<CacheItem>& records, ScannedIndex& scanned) {
    for (CacheItem& record : records) {
        scanned.bytes += record.size;
        scanned.index.PushBack(std::move(record.entry));
    }
}

// Keeps the most recent records while they fit; the first one that does not fit goes, and so
// does every older one, even a smaller one that would still fit.
void TsCache::Trim(std::vector<CacheItem>& records, int64_t budget) {
    int64_t kept = 0;
    size_t keep = 0;
    while (keep < records.size() && kept + records[keep].size <= budget)
        kept += records[keep++].size;
    for (size_t i = keep; i < records.size(); ++i)
        RemoveFile(std::string(CacheIndex::NameOf(records[i].entry)));
    records.resize(keep);
}

ContentCache::VerifiedCopy TsCache::Lookup(const std::string& path, const struct stat& source) {
    if (!initialized)
        throw Plinth::Exception("Cache not initialized");
    std::string id = GetCacheFileId(path, source.st_mtim.tv_sec, source.st_size);
    std::string filePath = FilePath(id);
    // Opening is the slow part, and a hit on a copy opened before needs none: other requests
    // go on meanwhile. Whatever it found is judged under the lock below, where only a copy
    // still listed is served; a copy is opened only once the list names it.
    std::shared_ptr<const OpenedCopy> copy = ReuseCopy(id, filePath);
    bool reused = static_cast<bool>(copy);
    if (!reused) {
        ThrowUnlessListed(id);
        copy = std::make_shared<const OpenedCopy>(OpenCopy(filePath));
    }
    {
        ScopedLock<TsCache> guard(*this);
        if (!IsListed(id))
            throw NotListed(id);
        // Listed although the open failed: evicted and written anew meanwhile, perhaps. One
        // more open tells whether the failure is the copy's own.
        if (!copy->file)
            copy = std::make_shared<const OpenedCopy>(OpenCopy(filePath));
        try {
            Verify(id, *copy, source);
        } catch (const Plinth::Exception& failure) {
            LogInternal(*logger, kLogInfo, "Unable to access %1 from cache: %2", filePath, failure);
            throw;
        }
        index.MoveToFront(id);
        // Kept under the lock, so that the copy cannot leave the list before it is kept.
        if (!reused)
            openCopies.Keep(id, copy);
    }
    RefreshAccessTime(*copy);
    return {copy->file, copy->status};
}

void TsCache::ThrowUnlessListed(const std::string& id) {
    ScopedLock<TsCache> guard(*this);
    if (!IsListed(id))
        throw NotListed(id);
}

// One examination of the name per hit tells whether it still holds the kept copy, unchanged:
// a copy replaced under its name (even by a file of its own, still linked elsewhere) or
// changed in any way since it was verified is opened and verified anew.
std::shared_ptr<const TsCache::OpenedCopy> TsCache::ReuseCopy(const std::string& id,
                                                              const std::string& filePath) {
    std::shared_ptr<const OpenedCopy> kept = openCopies.Find(id);
    if (!kept)
        return nullptr;
    struct stat named {};
    if (::lstat(filePath.c_str(), &named) != 0 || !IsSameUnchangedFile(named, kept->status)) {
        openCopies.Forget(id, kept);
        return nullptr;
    }
    return kept;
}

void TsCache::Verify(const std::string& id, const OpenedCopy& copy, const struct stat& source) {
    int64_t size = source.st_size;
    if (!copy.file && !IsNotACopy(copy.error)) {
        // The copy may be whole and in use by others: only a copy that is gone leaves the
        // list. Anything else (no descriptor left, a failing disk) costs this request its hit.
        if (IsAbsent(copy.error))
            Forget(id, size, false);
        throw Plinth::SystemException(copy.error, "Failed to open " + FilePath(id));
    }
    int64_t expected = 0;
    ParseCacheFileSize(id, expected);
    // Anything but a plain file of the named length is not a copy the cache wrote whole.
    int64_t actual = copy.file && S_ISREG(copy.status.st_mode) ? copy.status.st_size : -1;
    if (actual != expected) {
        LogInternal(*logger, kLogInfo, "Corrupted cache item %1 (expected=%2, actual=%3)", id,
                    expected, actual);
        Forget(id, size, true);
        throw Plinth::Exception("Corrupted cache item: " + id);
    }
    // Whatever fails below, the copy's readers keep their bytes, and the name is free for a
    // copy of the file the datastore holds now.
    if (!copy.source) {
        LogInternal(*logger, kLogInfo, "Cache item %1 records no source file", id);
        Forget(id, size, true);
        throw Plinth::Exception("Unrecorded cache item: " + id);
    }
    // The cache gives a copy its source's modification time when it names it: anything that
    // wrote to the copy since moved it.
    if (!SameTime(copy.status.st_mtim, copy.source->modified)) {
        LogInternal(*logger, kLogInfo, "Cache item %1 was written after it was made", id);
        Forget(id, size, true);
        throw Plinth::Exception("Corrupted cache item: " + id);
    }
    SourceIdentity examined = SourceIdentity::Of(source);
    if (!(*copy.source == examined)) {
        LogInternal(*logger, kLogInfo, "Outdated cache item %1 (made from %2; resource is %3)", id,
                    copy.source->Describe(), examined.Describe());
        Forget(id, size, true);
        throw Plinth::Exception("Outdated cache item: " + id);
    }
}

void TsCache::Forget(const std::string& id, int64_t size, bool deleteFile) {
    NoteChange(id, false);
    openCopies.Forget(id);
    if (index.Remove(id))
        usedBytes -= size;
    if (deleteFile)
        RemoveFile(id);
}

TsCache::OpenedCopy TsCache::OpenCopy(const std::string& filePath) {
    OpenedCopy copy;
    int descriptor = OpenReleasingReused([&] {
        int opened = ::open(filePath.c_str(), kCopyReadFlags);
        // Only the owner (or a privileged caller) may skip the access time.
        if (opened < 0 && errno == EPERM)
            opened = ::open(filePath.c_str(), kCopyReadFlags & ~O_NOATIME);
        return opened;
    });
    if (descriptor < 0) {
        copy.error = errno;
        return copy;
    }
    copy.file = FileOnDescriptor(filePath, descriptor);
    if (::fstat(descriptor, &copy.status) != 0) {
        copy.error = errno;
        copy.file.Reset();
    } else if (S_ISREG(copy.status.st_mode)) {
        copy.source = ReadSource(descriptor);
    }
    return copy;
}

std::optional<SourceIdentity> TsCache::ReadSource(int descriptor) {
    char record[kSourceRecordSize];
    ssize_t length = ::fgetxattr(descriptor, SourceIdentity::kAttribute, record, sizeof record);
    if (length < 0)
        return std::nullopt;
    return SourceIdentity::Decode({record, static_cast<size_t>(length)});
}

// Copies are read without touching their access time, which the scan orders them by: a hit
// sets it here, on the descriptor it already has, when it is a minute old.
void TsCache::RefreshAccessTime(const OpenedCopy& copy) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    if (now.tv_sec - copy.status.st_atim.tv_sec < kAccessRefreshSeconds)
        return;
    const timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
    // A failure costs the copy only its place in the order after the next scan.
    ::futimens(copy.file->GetDescriptor(), times);
}

Plinth::Ref<File> TsCache::Add(const std::string& path, const timespec& mtime, int64_t size,
                               const struct stat& source) {
    if (!initialized)
        throw Plinth::Exception("Cache not initialized");
    std::string id = GetCacheFileId(path, mtime.tv_sec, size);
    ScopedLock<TsCache> guard(*this);
    // The scan's list is to take the place of the current one: a copy begun now would have
    // to be fitted into both.
    if (scanning)
        throw Plinth::Exception("Cache is being rescanned: " + id);
    if (size > maxSize) {
        LogInternal(*logger, kLogInfo, "Unable to add resource %1 of size %2 to cache of size %3",
                    path, size, maxSize.load());
        throw Plinth::Exception("Resource too big for cache: " + path);
    }
    // One copy per version at a time; a listed copy serves the version already.
    if (writing.contains(id))
        throw Plinth::Exception("Cache item is being written: " + id);
    if (IsListed(id))
        throw Plinth::Exception("Cache item is already cached: " + id);
    if (usedBytes + size > maxSize)
        Claim(usedBytes + size - maxSize);
    PendingCopy copy;
    int descriptor = -1;
    try {
        copy = CreatePendingCopy(id);
        copy.source = SourceIdentity::Of(source);
        // Before the copy has a name, so that no named copy lacks its record.
        RecordSource(copy.file->GetDescriptor(), copy.source, FilePath(id));
        descriptor = OpenReleasingReused(
            [&] { return ::fcntl(copy.file->GetDescriptor(), F_DUPFD_CLOEXEC, 0); });
        if (descriptor < 0) {
            int error = errno;
            throw Plinth::SystemException(error, "Failed to open " + FilePath(id));
        }
    } catch (const Plinth::Exception& failure) {
        LogInternal(*logger, kLogInfo, "Unable to create cache file %1: %2", FilePath(id), failure);
        if (copy.file && !copy.hiddenName.empty())
            RemoveFile(copy.hiddenName);
        throw;
    }
    usedBytes += size;
    copy.size = size;
    writing.emplace(id, std::move(copy));
    return FileOnDescriptor(FilePath(id), descriptor);
}

// Unnamed where the file system can make such a file: it then vanishes by itself if the
// service stops before the copy is whole. Elsewhere under a hidden name the scan removes.
TsCache::PendingCopy TsCache::CreatePendingCopy(const std::string& id) {
    PendingCopy copy;
    int descriptor = OpenReleasingReused(
        [&] { return ::open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, kCopyMode); });
    if (descriptor < 0 && IsUnnamedFileRefused(errno)) {
        copy.hiddenName = NewHiddenName(id);
        descriptor = OpenReleasingReused([&] {
            return ::open(FilePath(copy.hiddenName).c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kCopyMode);
        });
    }
    if (descriptor < 0) {
        int error = errno;
        throw Plinth::SystemException(error, "Failed to open " + FilePath(id));
    }
    copy.file = FileOnDescriptor(FilePath(id), descriptor);
    return copy;
}

std::string TsCache::NewHiddenName(const std::string& id) {
    return std::string(kHiddenPrefix) + std::to_string(++hiddenNames) + "-" + id;
}

void TsCache::Commit(const std::string& path, const timespec& mtime, int64_t size) {
    std::string id = GetCacheFileId(path, mtime.tv_sec, size);
    ScopedLock<TsCache> guard(*this);
    // A copy the cache no longer knows as being written had its file deleted with the
    // directory; listing it would only make a later lookup fail.
    auto pending = writing.find(id);
    if (pending == writing.end())
        return;
    PendingCopy copy = std::move(pending->second);
    writing.erase(pending);
    if (!Publish(id, copy)) {
        usedBytes -= copy.size;
        if (!copy.hiddenName.empty())
            RemoveFile(copy.hiddenName);
        return;
    }
    // Whatever an earlier hit opened under the name is no longer what it holds.
    openCopies.Forget(id);
    if (!index.MoveToFront(id))
        index.PushFront(id);
    NoteChange(id, true);
    Statistics::CountCache(Statistics::CacheEvent::kCopyWritten);
    LogInternal(*logger, kLogVerbose, "Committed %1 to cache", id);
}

bool TsCache::Publish(const std::string& id, const PendingCopy& copy) {
    int descriptor = copy.file->GetDescriptor();
    std::string filePath = FilePath(id);
    auto failed = [&](const char* step, int error) {
        LogInternal(*logger, kLogError, "Failed to %1 cache file %2, error: %3", step, filePath,
                    Plinth::ErrnoFormatter(error));
        return false;
    };
    const timespec times[2] = {{0, UTIME_NOW}, copy.source.modified};
    if (::futimens(descriptor, times) != 0)
        return failed("record the version of", errno);
    std::string hiddenName = copy.hiddenName;
    if (hiddenName.empty()) {
        // An unnamed file gets its name through its descriptor's entry in /proc.
        std::string source = "/proc/self/fd/" + std::to_string(descriptor);
        if (::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, filePath.c_str(), AT_SYMLINK_FOLLOW) == 0)
            return true;
        // A file the list does not know holds the name: it is replaced whole, never changed.
        if (errno != EEXIST)
            return failed("name", errno);
        hiddenName = NewHiddenName(id);
        if (::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, FilePath(hiddenName).c_str(),
                     AT_SYMLINK_FOLLOW) != 0) {
            return failed("name", errno);
        }
    }
    if (::rename(FilePath(hiddenName).c_str(), filePath.c_str()) == 0)
        return true;
    int error = errno;
    if (hiddenName != copy.hiddenName)
        RemoveFile(hiddenName);
    return failed("name", error);
}

void TsCache::Drop(const std::string& path, const timespec& mtime, int64_t size) {
    Statistics::CountCache(Statistics::CacheEvent::kCopyDropped);
    std::string id = GetCacheFileId(path, mtime.tv_sec, size);
    ScopedLock<TsCache> guard(*this);
    // A copy being written has no name yet (or a hidden one): the listed name, if any, belongs
    // to nobody's copy here.
    if (auto pending = writing.find(id); pending != writing.end()) {
        usedBytes -= size;
        // An unnamed file goes with its last descriptor; its removal is logged all the same.
        if (pending->second.hiddenName.empty()) {
            LogInternal(*logger, kLogVerbose, "Removing %1 from cache", id);
        } else {
            RemoveFile(pending->second.hiddenName);
        }
        writing.erase(pending);
        return;
    }
    Forget(id, size, true);
}

void TsCache::Claim(int64_t bytes) {
    int64_t claimed = 0;
    while (!index.Empty()) {
        std::string name(index.Back());
        index.Remove(name);
        openCopies.Forget(name);
        struct stat status {};
        if (!StatPlainFile(name, status))
            continue;
        usedBytes -= status.st_size;
        claimed += status.st_size;
        RemoveEvictedFile(name, status.st_size);
        Statistics::CountCache(Statistics::CacheEvent::kEviction);
        if (claimed >= bytes) {
            LogInternal(*logger, kLogInfo, "Claimed %1 bytes from cache", claimed);
            return;
        }
    }
    LogInternal(*logger, kLogWarning,
                "Unabled to claim %1 bytes from cache, requested=%2, claimed=%3, cache size=%4",
                bytes - claimed, bytes, claimed, usedBytes);
}

// The cache only ever writes plain files into its directory: a link is not one of its copies,
// so entries are examined without following links.
bool TsCache::StatPlainFile(const std::string& name, struct stat& status) const {
    int result = ::lstat(FilePath(name).c_str(), &status);
    return IsPlainFile(name, result != 0 ? errno : 0, status.st_mode);
}

bool TsCache::IsPlainFile(const std::string& name, int error, mode_t mode) const {
    if (error != 0) {
        LogInternal(*logger, kLogError, "Failed to stat file: %1, %2", FilePath(name),
                    Plinth::ErrnoFormatter(error));
        return false;
    }
    if (!S_ISREG(mode)) {
        LogInternal(*logger, kLogInfo, "Skip file: %1, not a regular file", FilePath(name));
        return false;
    }
    return true;
}

void TsCache::RemoveEvictedFile(const std::string& name, int64_t size) {
    if (size < kFreedElsewhereFrom)
        return RemoveFile(name);
    // Without a descriptor the unlink frees the pages itself: slower, but the same.
    int descriptor = ::open(FilePath(name).c_str(), kCopyReadFlags);
    RemoveFile(name);
    if (descriptor >= 0)
        CopyThreads::Queue([descriptor] { ::close(descriptor); });
}

void TsCache::RemoveFile(const std::string& name) {
    LogInternal(*logger, kLogVerbose, "Removing %1 from cache", name);
    try {
        Plinth::System::GetSystemFactory().CreateFile(FilePath(name))->Delete(true);
    } catch (const Plinth::SystemException& failure) {
        LogInternal(*logger, kLogError, "Failed to delete %1, error: %2", name,
                    Plinth::ErrnoFormatter(failure.GetErrorNumber()));
    } catch (const Plinth::Exception& failure) {
        LogInternal(*logger, kLogError, "Failed to delete %1, exception: %2", name, failure);
    }
}

void TsCache::DeleteCacheDir() {
    ScopedLock<TsCache> guard(*this);
    std::error_code error;
    if (!std::filesystem::exists(directory, error)) {
        LogInternal(*logger, kLogInfo, "There is no cacheDir %1 to delete", directory);
    } else {
        LogInternal(*logger, kLogInfo, "Deleting the cacheDir %1", directory);
        if (std::filesystem::remove_all(directory, error) == static_cast<std::uintmax_t>(-1)) {
            LogInternal(*logger, kLogError, "Failed to delete %1, exception: %2", directory,
                        error.message());
        }
    }
    index.Clear();
    openCopies.Clear();
    // Copies being written lost their directory: their Commit or Drop finds nothing left to
    // name or count.
    writing.clear();
    usedBytes = 0;
}

TsCache::Snapshot TsCache::GetSnapshot() const {
    ScopedLock<TsCache> guard(*this);
    return {index.Names(), maxSize, usedBytes};
}

ContentCache::Usage TsCache::GetUsage() const {
    ScopedLock<TsCache> guard(*this);
    return {static_cast<int64_t>(index.Size()), usedBytes, maxSize.load()};
}

std::string TsCache::FilePath(std::string_view name) const {
    std::string path;
    path.reserve(directory.size() + 1 + name.size());
    return path.append(directory).append(1, '/').append(name);
}

}  // namespace Tessary
