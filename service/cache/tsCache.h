// The local content cache: one flat directory of complete resource copies, each named after a
// digest of its datastore path plus its modification time and size, so a changed datastore file
// simply misses. Each copy also records the identity of the file it was made from (device,
// inode, size, modification and change time), so a file put in its source's place with the same
// size and times misses too. Space is a byte budget, reclaimed least recently used first. The
// in-memory list is rebuilt from the directory at start-up and on every reload: the directory is
// the only persistent state. A copy gets its name only once it is whole, so a name never holds a
// partial copy, and a new copy never changes the bytes of an older one that someone is still
// reading.
//
// Threads: any thread may call any member. Lookups, adds, commits and drops take the cache's
// lock briefly and never for a scan: Init lists and examines the directory without it and only
// swaps the new list in under it, so requests go on meanwhile (served from the old list, or as
// misses without a copy). Inits run one at a time.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/plinth/log.h"
#include "service/cache/cacheIndex.h"
#include "service/cache/contentCache.h"
#include "service/cache/sourceIdentity.h"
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

    VerifiedCopy Lookup(const std::string& path, const struct stat& source) override;
    Plinth::Ref<Plinth::System::File> Add(const std::string& path, const timespec& mtime,
                                          int64_t size, const struct stat& source) override;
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

    // Called on the thread running Init after the directory has been examined and before the
    // new list is swapped in, without the cache's lock: lets tests act while a scan is under
    // way.
    void SetScanObserver(std::function<void()> observer) { scanObserver = std::move(observer); }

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
        SourceIdentity source;
        Plinth::Ref<Plinth::System::File> file;
        std::string hiddenName;  // empty for an unnamed file
    };
    // What an open of a copy found.
    struct OpenedCopy {
        Plinth::Ref<Plinth::System::File> file;
        int error = 0;
        struct stat status {};
        std::optional<SourceIdentity> source;  // what the copy records, if anything
    };
    // What Init knew when its scan began: the copies then being written, whose names (real and
    // hidden) the scan leaves alone.
    struct ScanStart {
        std::unordered_set<std::string> pendingNames;
        int64_t pendingBytes = 0;
    };
    // A scan's result, built without the lock.
    struct ScannedIndex {
        CacheIndex index;
        int64_t bytes = 0;
    };

    ~TsCache() override = default;

    // False, with the reason logged, when copies in the directory cannot record their source.
    bool CanRecordSources() const;
    // These three run without the lock, in this order, on the thread running Init.
    // Nothing when the directory cannot be listed.
    std::optional<std::vector<CacheItem>> ScanDirectory(const ScanStart& start);
    // Keeps the records that fit in `budget`, most recent first, and deletes the files of the
    // others.
    void Trim(std::vector<CacheItem>& records, int64_t budget);
    static void ListInto(std::vector<CacheItem>& records, ScannedIndex& scanned);

    // These take the lock.
    ScanStart BeginScan();
    // Puts the scan's list in place of the old one, with what happened to copies meanwhile.
    void SwapIn(ScannedIndex& scanned);
    void EndScan();
    void EndScanLocked();

    // The lock is held by the caller of each of these.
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
    // Notes, during a scan, that a copy joined or left the list after the scan began.
    void NoteChange(const std::string& id, bool listed);
    // The copy checked as one the cache wrote whole from `source`; throws when it is not.
    void Verify(const std::string& id, const OpenedCopy& copy, const struct stat& source);
    PendingCopy CreatePendingCopy(const std::string& id);
    // Gives a whole copy its name, with the version it was made from; false when it cannot.
    bool Publish(const std::string& id, const PendingCopy& copy);
    std::string NewHiddenName(const std::string& id);

    std::string FilePath(std::string_view name) const;
    void ThrowUnlessListed(const std::string& id);
    // The copy an earlier hit opened, when its name still holds that very file, unchanged;
    // null otherwise.
    std::shared_ptr<const OpenedCopy> ReuseCopy(const std::string& id, const std::string& filePath);
    static OpenedCopy OpenCopy(const std::string& filePath);
    static std::optional<SourceIdentity> ReadSource(int descriptor);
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
    // While a scan runs: no new copy is begun, and every copy that joins or leaves the list is
    // noted (true: listed), for the swap to apply to the scan's list.
    bool scanning = false;
    std::unordered_map<std::string, bool> changedDuringScan;
    // Held by Init throughout, never by a request.
    std::mutex initLock;
    std::function<void()> scanObserver;
    // Copies that hits opened, by name, for the hits that follow. A copy goes from here when it
    // leaves the list, so that the descriptor holds neither a copy nobody may serve nor the
    // space of a deleted one.
    DescriptorCache<std::shared_ptr<const OpenedCopy>> openCopies;
};

}  // namespace Tessary
