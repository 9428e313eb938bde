#include "service/repository/directoryCache.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>

#include "platform/plinth/threadPool.h"
#include "service/repository/fileSystemKind.h"
#include "service/repository/readBackPath.h"

namespace Tessary {
namespace {

// Watches made before all are dropped and made anew: each kept directory and the ones above it
// take one each, and directories let go of keep theirs until then.
constexpr size_t kMaxWatches = 4096;
// What a watched directory reports: its own move, and a directory in it that goes, moves away
// or is replaced by one moved in. A directory being removed is reported to its parent only: to
// itself, not before the last descriptor of it (a kept one, say) is closed.
constexpr uint32_t kWatched = IN_MOVE_SELF | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR;

bool IsOnLocalFileSystem(int directory) {
    return KindOfFileSystem(directory) == FileSystemKind::kLocal;
}

}  // namespace

DirectoryCache::DirectoryCache(std::optional<std::string> rootPath, int root, size_t capacity)
    : rootPath(std::move(rootPath)), directories(capacity) {
    if (!this->rootPath || !IsOnLocalFileSystem(root))
        return;
    auto openMountTable = [] {
        return UniqueDescriptor(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
    };
    mountTable = openMountTable();
    keeps = static_cast<bool>(mountTable);
    for (int i = 0; i < Plinth::System::GetThreadPool().GetThreadCount(); ++i) {
        loopMountTables.push_back(openMountTable());
        keeps = keeps && loopMountTables.back();
    }
    std::lock_guard<std::mutex> guard(lock);
    StartWatching();
    keeps = keeps && watches;
}

SharedDescriptor DirectoryCache::Find(std::string_view below, MountsSeen& seen) {
    if (!keeps)
        return nullptr;
    std::unique_lock<std::mutex> guard(lock, std::defer_lock);
    seen = LookAtChanges(guard);
    return directories.Find(below);
}

void DirectoryCache::Keep(std::string_view below, SharedDescriptor directory, MountsSeen seen) {
    // A directory below a local root may still be a mount of another kind.
    if (!keeps || !below.starts_with('/') || !IsOnLocalFileSystem(directory->Get()))
        return;
    std::unique_lock<std::mutex> guard(lock);
    // Proven where it stands only once it is watched: whatever moves it from here on is seen
    // by the next look.
    if (changes.load() != seen || !Watch(*directory, below) || !IsAt(*directory, below))
        return;
    if (LookAtChanges(guard) == seen)
        directories.Keep(below, std::move(directory));
}

// The mount table's poll reports a change once to each open file of it: a loop polls its own,
// and no other thread can take the report before the loop has let go of what it kept. The
// watches stay readable until their reports are read, under the lock, so every thread that
// looks in the meantime waits for the letting go.
DirectoryCache::MountsSeen DirectoryCache::LookAtChanges(std::unique_lock<std::mutex>& guard) {
    int loop = Plinth::System::ThreadPool::CurrentLoop();
    bool ownTable = loop >= 0 && static_cast<size_t>(loop) < loopMountTables.size();
    if (!ownTable && !guard.owns_lock())
        guard.lock();
    const UniqueDescriptor& table =
        ownTable ? loopMountTables[static_cast<size_t>(loop)] : mountTable;
    MountsSeen before = changes.load();
    int watched = watchesPolled.load();
    std::array<pollfd, 2> sources{{{table.Get(), POLLPRI, 0}, {watched, POLLIN, 0}}};
    int ready = ::poll(sources.data(), sources.size(), 0);
    bool polledInUse = changes.load() == before && watchesPolled.load() == watched;
    if (ready == 0 && polledInUse)
        return before;
    if (!guard.owns_lock())
        guard.lock();
    TakeChanges(sources[0].revents != 0);
    return changes.load();
}

void DirectoryCache::TakeChanges(bool mountsChanged) {
    if (mountsChanged || DirectoriesMoved())
        StartWatching();
}

// Reads every report waiting. Files that come and go in a watched directory (a new version
// renamed into place, say) are reported too, and change nothing kept.
bool DirectoryCache::DirectoriesMoved() const {
    constexpr uint32_t kDirectoryGone =
        IN_ISDIR | IN_MOVE_SELF | IN_Q_OVERFLOW | IN_IGNORED | IN_UNMOUNT;
    alignas(inotify_event) char reports[4096];
    bool moved = false;
    ssize_t length;
    while ((length = ::read(watches.Get(), reports, sizeof reports)) > 0) {
        for (ssize_t at = 0; at < length;) {
            const auto* report = reinterpret_cast<const inotify_event*>(reports + at);
            moved = moved || (report->mask & kDirectoryGone) != 0;
            at += static_cast<ssize_t>(sizeof(inotify_event) + report->len);
        }
    }
    // A failure to read (other than having read everything) cannot be told from a move.
    return moved || (length < 0 && errno != EAGAIN && errno != EINTR);
}

bool DirectoryCache::Watch(const UniqueDescriptor& directory, std::string_view below) {
    if (watchesMade >= kMaxWatches)
        StartWatching();
    std::string self = "/proc/self/fd/" + std::to_string(directory.Get());
    if (!watches || ::inotify_add_watch(watches.Get(), self.c_str(), kWatched) < 0)
        return false;
    ++watchesMade;
    // Each directory above, by its name from the root: should one have been replaced before its
    // watch was made, the directory's path, read back after, shows it.
    for (size_t slash = below.find('/', 1); slash != std::string_view::npos;
         slash = below.find('/', slash + 1)) {
        std::string above = *rootPath + std::string(below.substr(0, slash));
        if (::inotify_add_watch(watches.Get(), above.c_str(), kWatched | IN_DONT_FOLLOW) < 0)
            return false;
        ++watchesMade;
    }
    return true;
}

void DirectoryCache::StartWatching() {
    ++changes;
    directories.Clear();
    // A new set is the quickest way to drop the watches of directories no longer kept.
    watches = UniqueDescriptor(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    watchesMade = 0;
    if (watches && ::inotify_add_watch(watches.Get(), rootPath->c_str(), kWatched) < 0) {
        watches = UniqueDescriptor();
    }
    watchesPolled.store(watches ? watches.Get() : -1);
}

// The kernel reads back each name from the directory up to the root of the file system as it
// stands now, and never a link, "." or "..": when that is the root's path and then exactly the
// names asked for, a lookup of them beneath the root finds this directory, as long as no mount
// came in between. That holds while the root itself stays where it was opened (a reload opens
// the root, and with it this cache, anew).
bool DirectoryCache::IsAt(const UniqueDescriptor& directory, std::string_view below) const {
    if (!below.starts_with('/'))
        return false;
    char buffer[PATH_MAX];
    std::optional<std::string_view> path = ReadBackPath(directory.Get(), buffer);
    return path && path->size() == rootPath->size() + below.size() &&
           IsAtOrBeneath(*path, *rootPath) && path->ends_with(below);
}

}  // namespace Tessary
