#include "service/cache/tsCache.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "platform/plinth/exception.h"
#include "platform/plinth/stringUtil.h"
#include "platform/plinth/systemFactory.h"
#include "platform/util/util.h"

namespace Tessary {
namespace {

using Plinth::Service::kLogError;
using Plinth::Service::kLogInfo;
using Plinth::Service::kLogVerbose;
using Plinth::Service::kLogWarning;
using Plinth::Service::LogInternal;
using Plinth::System::File;
using Plinth::System::ScopedLock;

constexpr size_t kIdBufferSize = 128;
constexpr uint32_t kReadFlags = File::kOpenNoAccessTime | File::kOpenCloseOnExec;
constexpr uint32_t kWriteFlags = File::kOpenCloseOnExec;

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
    uint8_t digest[32];
    UTIL_VERIFY(CryptoHash_ComputeSHA256(path.data(), path.size(), digest),
                "apps/tessad/service/TsCache");
    std::string hex = Plinth::StringUtil::HexEncode(digest, sizeof digest);
    char id[kIdBufferSize];
    Str_Snprintf(id, sizeof id, "%s-%lu-%ld", hex.c_str(), static_cast<unsigned long>(mtime),
                 static_cast<long>(size));
    LogInternal(*logger, kLogVerbose, "Mapped resource %1 to %2", path, id);
    return id;
}

void TsCache::Init() {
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

    ScopedLock<TsCache> guard(*this);
    if (initialized) {
        // What the rescan replaces, so that a reload shows any drift from the directory.
        LogInternal(*logger, kLogVerbose, "Rescanning cache: %1 files listed, %2 bytes accounted",
                    items.size(), usedBytes);
    }
    std::vector<std::string> names;
    try {
        names = File::ListDirectory(directory);
    } catch (const Plinth::SystemException& failure) {
        LogInternal(*logger, kLogError, "Failed to list caching directory %1, error: %2", directory,
                    Plinth::ErrnoFormatter(failure.GetErrorNumber()));
        return;
    }
    LogInternal(*logger, kLogVerbose, "Found %1 files in cache directory", names.size());
    // Copies still being written keep their files and their bytes across a rescan.
    usedBytes = 0;
    for (const auto& [id, size] : writing)
        usedBytes += size;

    std::vector<CacheItem> records = ScanDirectory(names);
    std::sort(records.begin(), records.end(),
              [](const CacheItem& a, const CacheItem& b) { return a.accessTime > b.accessTime; });
    Trim(records);
    ClearItems();
    for (const CacheItem& record : records) {
        items.push_back(record.name);
        index.emplace(record.name, std::prev(items.end()));
    }
    LogInternal(*logger, kLogInfo, "Cache usage=%1%% (%2 of %3 bytes)", usedBytes * 100 / maxSize,
                usedBytes, maxSize.load());
    initialized = true;
}

std::vector<TsCache::CacheItem> TsCache::ScanDirectory(const std::vector<std::string>& names) {
    std::vector<CacheItem> records;
    records.reserve(names.size());
    for (const std::string& name : names) {
        if (writing.contains(name))
            continue;
        std::string path = FilePath(name);
        if (name.starts_with('.')) {
            LogInternal(*logger, kLogVerbose, "Skip hidden file: %1", path);
            continue;
        }
        struct stat status {};
        if (!StatPlainFile(path, status))
            continue;
        int64_t expected = 0;
        if (!ParseCacheFileSize(name, expected)) {
            LogInternal(*logger, kLogError, "Unable to access cache file %1: %2", path,
                        "no size at the end of its name");
            continue;
        }
        if (expected != status.st_size) {
            LogInternal(*logger, kLogWarning, "Bad size cache file %1 (expected=%2, actual=%3)",
                        name, expected, static_cast<int64_t>(status.st_size));
            RemoveFile(name);
            continue;
        }
        records.push_back({name, status.st_size, status.st_atim.tv_sec});
        usedBytes += status.st_size;
    }
    return records;
}

// Keeps the most recent records while they fit; the first one that does not fit goes, and so
// does every older one, even a smaller one that would still fit.
void TsCache::Trim(std::vector<CacheItem>& records) {
    int64_t scanned = 0;
    for (const CacheItem& record : records)
        scanned += record.size;
    if (scanned <= maxSize)
        return;
    int64_t kept = 0;
    size_t keep = 0;
    while (keep < records.size() && kept + records[keep].size <= maxSize)
        kept += records[keep++].size;
    for (size_t i = keep; i < records.size(); ++i)
        RemoveFile(records[i].name);
    records.resize(keep);
    usedBytes -= scanned - kept;
}

Plinth::Ref<File> TsCache::Lookup(const std::string& path, int64_t mtime, int64_t size) {
    if (!initialized)
        throw Plinth::Exception("Cache not initialized");
    std::string id = GetCacheFileId(path, mtime, size);
    std::string filePath = FilePath(id);
    {
        ScopedLock<TsCache> guard(*this);
        if (!IsListed(id))
            throw Plinth::Exception("Cache item not found: " + id);
    }
    // Opening is the slow part and every hit does it: other requests go on meanwhile. Whatever
    // it opened is judged under the lock below, where only a copy still listed is served.
    Plinth::Ref<File> opened = OpenCopy(filePath);
    ScopedLock<TsCache> guard(*this);
    if (!IsListed(id))
        throw Plinth::Exception("Cache item not found: " + id);
    Unlist(id);
    try {
        Plinth::Ref<File> file = std::move(opened);
        // Listed although the open failed: evicted and written anew meanwhile, perhaps. One
        // more open tells whether the failure is the copy's own.
        if (!file) {
            file = Plinth::System::GetSystemFactory().CreateFile(filePath);
            file->Open(File::kAccessRead, kReadFlags);
        }
        int64_t expected = 0;
        ParseCacheFileSize(id, expected);
        struct stat status {};
        if (::fstat(file->GetDescriptor(), &status) != 0)
            throw Plinth::SystemException(errno, "Failed to get the size of " + filePath);
        // Anything but a plain file of the named length is not a copy the cache wrote whole.
        int64_t actual = S_ISREG(status.st_mode) ? status.st_size : -1;
        if (actual != expected) {
            LogInternal(*logger, kLogInfo, "Corrupted cache item %1 (expected=%2, actual=%3)", id,
                        expected, actual);
            file->Close();
            RemoveFile(id);
            throw Plinth::Exception("Corrupted cache item: " + id);
        }
        PushFront(id);
        return file;
    } catch (const Plinth::Exception& failure) {
        LogInternal(*logger, kLogInfo, "Unable to access %1 from cache: %2", filePath, failure);
        // The name has left the list, so its bytes leave the count with it.
        usedBytes -= size;
        throw;
    }
}

Plinth::Ref<File> TsCache::OpenCopy(const std::string& filePath) {
    Plinth::Ref<File> file = Plinth::System::GetSystemFactory().CreateFile(filePath);
    try {
        file->Open(File::kAccessRead, kReadFlags);
        return file;
    } catch (const Plinth::Exception&) {
        return {};
    }
}

Plinth::Ref<File> TsCache::Add(const std::string& path, int64_t mtime, int64_t size) {
    if (!initialized)
        throw Plinth::Exception("Cache not initialized");
    std::string id = GetCacheFileId(path, mtime, size);
    ScopedLock<TsCache> guard(*this);
    if (size > maxSize) {
        LogInternal(*logger, kLogInfo, "Unable to add resource %1 of size %2 to cache of size %3",
                    path, size, maxSize.load());
        throw Plinth::Exception("Resource too big for cache: " + path);
    }
    // A second writer would truncate the first one's copy under it, and a listed copy may be
    // in the middle of being served: either way this request goes without writing through.
    if (writing.contains(id))
        throw Plinth::Exception("Cache item is being written: " + id);
    if (IsListed(id))
        throw Plinth::Exception("Cache item is already cached: " + id);
    if (usedBytes + size > maxSize)
        Claim(usedBytes + size - maxSize);
    std::string filePath = FilePath(id);
    Plinth::Ref<File> file = Plinth::System::GetSystemFactory().CreateFile(filePath);
    try {
        file->Open(File::kAccessWrite, kWriteFlags);
    } catch (const Plinth::Exception& failure) {
        LogInternal(*logger, kLogInfo, "Unable to create cache file %1: %2", filePath, failure);
        throw;
    }
    usedBytes += size;
    writing.emplace(id, size);
    return file;
}

void TsCache::Commit(const std::string& path, int64_t mtime, int64_t size) {
    std::string id = GetCacheFileId(path, mtime, size);
    ScopedLock<TsCache> guard(*this);
    // A copy the cache no longer knows as being written had its file deleted with the
    // directory; listing it would only make a later lookup fail.
    if (writing.erase(id) == 0)
        return;
    if (IsListed(id))
        Unlist(id);
    PushFront(id);
    LogInternal(*logger, kLogVerbose, "Committed %1 to cache", id);
}

void TsCache::Drop(const std::string& path, int64_t mtime, int64_t size) {
    std::string id = GetCacheFileId(path, mtime, size);
    ScopedLock<TsCache> guard(*this);
    if (writing.erase(id) != 0) {
        usedBytes -= size;
    } else if (IsListed(id)) {
        Unlist(id);
        usedBytes -= size;
    }
    RemoveFile(id);
}

void TsCache::Claim(int64_t bytes) {
    int64_t claimed = 0;
    while (!items.empty()) {
        std::string name = items.back();
        Unlist(name);
        struct stat status {};
        if (!StatPlainFile(FilePath(name), status))
            continue;
        usedBytes -= status.st_size;
        claimed += status.st_size;
        RemoveFile(name);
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
bool TsCache::StatPlainFile(const std::string& path, struct stat& status) const {
    if (::lstat(path.c_str(), &status) != 0) {
        LogInternal(*logger, kLogError, "Failed to stat file: %1, %2", path,
                    Plinth::ErrnoFormatter(errno));
        return false;
    }
    if (!S_ISREG(status.st_mode)) {
        LogInternal(*logger, kLogInfo, "Skip file: %1, not a regular file", path);
        return false;
    }
    return true;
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
    ClearItems();
    // Copies being written lost their files with the directory: their Commit or Drop finds
    // nothing left to list or count.
    writing.clear();
    usedBytes = 0;
}

TsCache::Snapshot TsCache::GetSnapshot() const {
    ScopedLock<TsCache> guard(*this);
    return {std::vector<std::string>(items.begin(), items.end()), maxSize, usedBytes};
}

ContentCache::Usage TsCache::GetUsage() const {
    ScopedLock<TsCache> guard(*this);
    return {static_cast<int64_t>(items.size()), usedBytes, maxSize.load()};
}

void TsCache::PushFront(const std::string& id) {
    items.push_front(id);
    index.emplace(id, items.begin());
}

void TsCache::Unlist(const std::string& id) {
    auto found = index.find(id);
    items.erase(found->second);
    index.erase(found);
}

void TsCache::ClearItems() {
    items.clear();
    index.clear();
}

}  // namespace Tessary
