// The local content cache: one flat directory of complete resource copies, each named after a
// digest of its datastore path plus its modification time and size, so a changed datastore file
// simply misses. Space is a byte budget, reclaimed least recently used first. The in-memory list
// is rebuilt from the directory at start-up and on every reload: the directory is the only
// persistent state.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/plinth/log.h"
#include "service/cache/contentCache.h"

namespace Tessary {

constexpr const char* kCacheDirectory = "/var/cache/corvane/tessa";

// The size a cache file's name promises: the text after its last '-' (the whole name when there
// is none). A copy is whole exactly when its length is that size.
bool ParseCacheFileSize(std::string_view name, int64_t& size);

class TsCache final : public ContentCache {
  public:
    // `cacheSize` gives the configured budget in bytes each time Init runs.
    TsCache(std::string directory, std::function<int64_t()> cacheSize);

    Plinth::Ref<Plinth::System::File> Lookup(const std::string& path, int64_t mtime,
                                             int64_t size) override;
    Plinth::Ref<Plinth::System::File> Add(const std::string& path, int64_t mtime,
                                          int64_t size) override;
    void Commit(const std::string& path, int64_t mtime, int64_t size) override;
    void Drop(const std::string& path, int64_t mtime, int64_t size) override;
    void Init() override;
    Usage GetUsage() const override;
    void DeleteCacheDir();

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
        std::string name;
        int64_t size = 0;
        int64_t accessTime = 0;
    };

    ~TsCache() override = default;

    // The lock is held by the caller of each of these.
    std::vector<CacheItem> ScanDirectory(const std::vector<std::string>& names);
    void Trim(std::vector<CacheItem>& records);
    void Claim(int64_t bytes);
    void RemoveFile(const std::string& name);
    // False, with the reason logged, unless the path is a plain file.
    bool StatPlainFile(const std::string& path, struct stat& status) const;
    bool IsListed(const std::string& id) const { return index.contains(id); }
    void PushFront(const std::string& id);
    void Unlist(const std::string& id);
    void ClearItems();

    std::string FilePath(const std::string& name) const { return directory + "/" + name; }
    // The copy opened for reading, or nothing when it cannot be opened now.
    static Plinth::Ref<Plinth::System::File> OpenCopy(const std::string& filePath);

    Plinth::Ref<Plinth::Service::Logger> logger;
    const std::string directory;
    const std::function<int64_t()> cacheSize;
    // Most recently used first; the index finds a name's place without a walk.
    std::list<std::string> items;
    std::unordered_map<std::string, std::list<std::string>::iterator> index;
    // Copies between Add and Commit or Drop, with their nominal size: counted, not listed, and
    // never written by a second request at the same time.
    std::unordered_map<std::string, int64_t> writing;
    std::atomic<int64_t> maxSize{0};
    int64_t usedBytes = 0;
    std::atomic<bool> initialized{false};
};

}  // namespace Tessary
