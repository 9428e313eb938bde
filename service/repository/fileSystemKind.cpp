/*
 * Sorts a descriptor's file system, by the type fstatfs reports, into local, local layered or
 * remote.
 */
#include "service/repository/fileSystemKind.h"

#include <linux/magic.h>
#include <sys/vfs.h>

#include <cstdint>

namespace Tessary {

FileSystemKind KindOfFileSystem(int descriptor) {
    struct statfs status {};
    // An invalid descriptor or a failed fstatfs gives the same answer as an unknown type.
    if (descriptor < 0 || ::fstatfs(descriptor, &status) != 0)
        return FileSystemKind::kRemote;
    switch (static_cast<uint64_t>(status.f_type)) {
        case EXT4_SUPER_MAGIC:  // ext2, ext3, ext4
        case XFS_SUPER_MAGIC:
        case BTRFS_SUPER_MAGIC:
        case TMPFS_MAGIC:
        case RAMFS_MAGIC:
        case F2FS_SUPER_MAGIC:
        case 0x2FC12FC1:  // zfs
        case 0x3153464A:  // jfs
        case 0xCA451A4E:  // bcachefs
        case SQUASHFS_MAGIC:
        case EROFS_SUPER_MAGIC_V1:
            return FileSystemKind::kLocal;
        // Overlays get a kind of their own, which a check for kLocal alone does not accept.
        case OVERLAYFS_SUPER_MAGIC:
            return FileSystemKind::kLocalLayered;
        default:
            return FileSystemKind::kRemote;
    }
}

}  // namespace Tessary
