#include "service/repository/directoryCache.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/vfs.h>

#include <algorithm>
#include <array>

#include "service/repository/readBackPath.h"

namespace Tessary {
namespace {

// File systems whose every change passes through this kernel, so a path read back is the truth.
// Network, cluster and user-space file systems (NFS, CIFS, Ceph, FUSE, ...) are not among them,
// nor the overlay file system, whose lower layers may change beneath it.
constexpr std::array<decltype(statfs::f_type), 8> kLocalFileSystems = {
    EXT4_SUPER_MAGIC, XFS_SUPER_MAGIC,  BTRFS_SUPER_MAGIC,    TMPFS_MAGIC,
    RAMFS_MAGIC,      F2FS_SUPER_MAGIC, 0x2fc12fc1 /* zfs */, 0x3153464a /* jfs */,
};

bool IsOnLocalFileSystem(int directory) {
    struct statfs found {};
    return ::fstatfs(directory, &found) == 0 &&
           std::ranges::find(kLocalFileSystems, found.f_type) != kLocalFileSystems.end();
}

}  // namespace

DirectoryCache::DirectoryCache(std::optional<std::string> rootPath, int root, size_t capacity)
    : rootPath(std::move(rootPath)), directories(capacity) {
    if (this->rootPath && IsOnLocalFileSystem(root))
        mountTable = UniqueDescriptor(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
    keeps = static_cast<bool>(mountTable);
}

SharedDescriptor DirectoryCache::Find(std::string_view below, MountsSeen& seen) {
    if (!keeps)
        return nullptr;
    std::lock_guard<std::mutex> guard(mountLock);
    seen = LookAtMounts();
    SharedDescriptor kept = directories.Find(below);
    if (!kept || IsAt(*kept, below))
        return kept;
    directories.Forget(below, kept);
    return nullptr;
}

void DirectoryCache::Keep(std::string_view below, SharedDescriptor directory, MountsSeen seen) {
    // A directory below a local root may still be a mount of another kind.
    if (!keeps || !IsAt(*directory, below) || !IsOnLocalFileSystem(directory->Get()))
        return;
    std::lock_guard<std::mutex> guard(mountLock);
    if (LookAtMounts() == seen)
        directories.Keep(below, std::move(directory));
}

// The mount table's poll reports a change once to each open file of it, so the look and the
// letting go happen under one lock: no other request finds a directory in between.
DirectoryCache::MountsSeen DirectoryCache::LookAtMounts() {
    pollfd table{mountTable.Get(), POLLPRI, 0};
    if (::poll(&table, 1, 0) != 0) {
        ++mountChanges;
        directories.Clear();
    }
    return mountChanges;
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
