// The local content cache: one flat directory of complete resource copies, each named after a
// digest of its datastore path plus its modification time and size, so a changed datastore file
// simply misses. Space is a byte budget, reclaimed least recently used first. The in-memory list
// is rebuilt from the directory at start-up and on every reload: the directory is the only
// persistent state. A copy gets its name only once it is whole, so a name never holds a partial
// copy, and a new copy never changes the bytes of an older one that someone is still reading.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/plinth/log.h"
#include "service/cache/cacheIndex.h"
#include "service/cache/contentCache.h"
#include "service/repository/descriptorCache.h"

namespace Tessary {

constexpr const char* kCacheDirectory = "/var/cache/corvane/tessa";

// The size a cache file's name promises: the text after its last '-' (the whole name when there
// is none). A copy is whole exactly when its length is that size.
bool ParseCacheFileSize(std::string_view name, int64_t& size);

class TsCache final : public ContentCache {
  public:
    // `cacheSize` gives the configured budget in bytes each time Init runs.
    TsCache(std::string directory, std::function<int64_t()> cacheSize);

    Plinth::Ref<Plinth::System::File> Lookup(const std::string& path, const timespec& mtime,
                                             int64_t size) override;
    Plinth::Ref<Plinth::System::File> Add(const std::string& path, const timespec& mtime,
                                          int64_t size) override;
    void Commit(const std::string& path, const timespec& mtime, int64_t size) override;
    void Drop(const std::string& path, const timespec& mtime, int64_t size) override;
    void Init() override;
    Usage GetUsage() const override;
    void DeleteCacheDir();

    // The name keeps whole seconds only; the copy itself records the full time.
    std::string GetCacheFileId(const std::string& path, int64_t mtime, int64_t size) const;

    // A consistent view of the in-memory state, most recently used first.
    struct Snapshot {
        std::vector<std::string> items;
        int64_t maxSize = 0;
        int64_t usedBytes = 0;
    };
    Snapshot GetSnapshot() const;

  private:
    struct CacheItem {
        CacheIndex::Detached entry;
        int64_t size = 0;
        timespec accessTime{};
    };
    // A copy between Add and Commit or Drop: counted at its nominal size, not listed, and
    // written by one request only. The cache keeps a descriptor of its own, since the copy may
    // have no name before Commit gives it one.
    struct PendingCopy {
        int64_t size = 0;
        Plinth::Ref<Plinth::System::File> file;
        std::string hiddenName;  // empty for an unnamed file
    };
    // What an open of a copy found.
    struct OpenedCopy {
        Plinth::Ref<Plinth::System::File> file;
        int error = 0;
        struct stat status {};
    };

    ~TsCache() override = default;

    // The lock is held by the caller of each of these.
    // Nothing when the directory cannot be listed.
    std::optional<std::vector<CacheItem>> ScanDirectory(int64_t pendingBytes);
    void Trim(std::vector<CacheItem>& records);
    void Claim(int64_t bytes);
    void RemoveFile(const std::string& name);
    // The same for a copy evicted to make room, whose pages are freed on a copy thread.
    void RemoveEvictedFile(const std::string& name, int64_t size);
    // False, with the reason logged, unless the name is a plain file.
    bool StatPlainFile(const std::string& name, struct stat& status) const;
    // The same for an entry already examined: error is that of the examination.
    bool IsPlainFile(const std::string& name, int error, mode_t mode) const;
    bool IsListed(const std::string& id) const { return index.Contains(id); }
    // Takes a copy out of the list and its nominal size out of the count; `deleteFile` for a
    // copy that is of no use to anyone any more.
    void Forget(const std::string& id, int64_t size, bool deleteFile);
    // The copy checked as one the cache wrote whole from this version; throws when it is not.
    void Verify(const std::string& id, const OpenedCopy& copy, const timespec& mtime, int64_t size);
    PendingCopy CreatePendingCopy(const std::string& id);
    // Gives a whole copy its name, with the version it was made from; false when it cannot.
    bool Publish(const std::string& id, const PendingCopy& copy, const timespec& mtime);
    bool IsPendingHiddenName(std::string_view name) const;
    std::string NewHiddenName(const std::string& id);

    std::string FilePath(std::string_view name) const;
    // The copy an earlier hit opened, when it is still linked; empty otherwise.
    OpenedCopy ReuseCopy(const std::string& id);
    static OpenedCopy OpenCopy(const std::string& filePath);
    static void RefreshAccessTime(const OpenedCopy& copy);

    Plinth::Ref<Plinth::Service::Logger> logger;
    const std::string directory;
    const std::function<int64_t()> cacheSize;
    // Most recently used first.
    CacheIndex index;
    std::unordered_map<std::string, PendingCopy> writing;
    uint64_t hiddenNames = 0;
    std::atomic<int64_t> maxSize{0};
    int64_t usedBytes = 0;
    std::atomic<bool> initialized{false};
    // Copies that hits opened, by name, for the hits that follow. A copy goes from here when it
    // leaves the list, so that the descriptor holds neither a copy nobody may serve nor the
    // space of a deleted one.
    DescriptorCache<Plinth::Ref<Plinth::System::File>> openCopies;
};

}  // namespace Tessary
