// Descriptors of directories found below a repository root, kept for the requests that follow.
// A kept descriptor serves only while it is still the very directory that a fresh lookup of its
// path would find:
// - when it is kept, the path the kernel reads back from it must be the root's own path
//   followed by the path asked for (so no link inside the repository led to it);
// - since then, neither it, nor a directory above it up to the root, has been renamed, removed
//   or replaced: the kernel reports each such change to a watch on it or on its parent
//   (inotify) before the change returns to whoever made it, so the one look that every use
//   begins with sees it;
// - nothing changed in the mounts since it was found: a mount over it or over a parent leaves
//   its path unchanged, yet a lookup would now enter the mount;
// - it lies on a local file system: on network and user-space file systems, others can rename
//   it where this kernel never sees it, and only a lookup asks the storage.
// Any such change lets go of every kept directory: they are found afresh.
// Safe for use from many threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/util/uniqueDescriptor.h"
#include "service/repository/descriptorCache.h"

namespace Tessary {

using SharedDescriptor = std::shared_ptr<const UniqueDescriptor>;

class DirectoryCache {
  public:
    // The state of the mounts a lookup began with: a directory found before they changed is
    // never kept.
    using MountsSeen = uint64_t;

    // `rootPath` is the repository root as the kernel reads it back, without a trailing '/';
    // `root` is its descriptor. Where the root could not be read back, is not on a local file
    // system, or the mounts cannot be watched (no /proc), nothing is ever kept, and looking
    // costs nothing: no directory below a root on network storage is asked where it lies.
    DirectoryCache(std::optional<std::string> rootPath, int root,
                   size_t capacity = DescriptorCache<SharedDescriptor>::kDefaultCapacity);

    // The directory kept for `below` ("/a/b") if it is proven to still be that directory;
    // null otherwise. `seen` is set to the mounts the caller's lookup begins with.
    SharedDescriptor Find(std::string_view below, MountsSeen& seen);
    // `directory` was just found as `below` by a lookup that began with the mounts `seen`:
    // kept when nothing has changed since and its path proves it, that is when no link inside
    // the repository led to it.
    void Keep(std::string_view below, SharedDescriptor directory, MountsSeen seen);

  private:
    bool IsAt(const UniqueDescriptor& directory, std::string_view below) const;
    // Lets go of every kept directory when the mounts changed or a watched directory moved
    // since the last look; returns the state as it stands. A loop looks without the lock, on
    // a mount table of its own, and takes it only to let go; any other thread takes it first.
    MountsSeen LookAtChanges(std::unique_lock<std::mutex>& guard);
    // The look's second half, lock held: the reports read, and what they say done.
    void TakeChanges(bool mountsChanged);
    // Whether a watched directory moved or went (or reports were lost). Lock held.
    bool DirectoriesMoved() const;
    // Watches `directory` (found as `below`) and each directory above it, up to the root.
    // False when a watch could not be made. Lock held.
    bool Watch(const UniqueDescriptor& directory, std::string_view below);
    // Lets go of every kept directory and makes a new set of watches (on the root alone). Lock
    // held.
    void StartWatching();

    const std::optional<std::string> rootPath;
    bool keeps = false;  // whether anything may be kept at all
    std::mutex lock;     // taken before the directories' own lock, never after
    // Readable with priority whenever the mount table changed since it was last polled through
    // that same open file: one for each loop, so that the loops look at once, and one for
    // every other thread, under the lock.
    std::vector<UniqueDescriptor> loopMountTables;
    UniqueDescriptor mountTable;
    // Reports a rename or removal of a watched directory; readable until the reports are read.
    // Replaced only under the lock, and each time `changes` moves on, so that a loop can tell
    // whether the descriptor it polled was still the one in use.
    UniqueDescriptor watches;
    std::atomic<int> watchesPolled{-1};
    size_t watchesMade = 0;  // lock held
    std::atomic<MountsSeen> changes{0};
    DescriptorCache<SharedDescriptor> directories;
};

}  // namespace Tessary
