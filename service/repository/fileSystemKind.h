// What the file system holding a descriptor is, as far as serving from it goes: whether its
// operations can hang, and whether every change to it passes through this kernel. Safe from
// any thread; one fstatfs per call.
#pragma once

namespace Tessary {

enum class FileSystemKind {
    // Network, cluster and user-space file systems (NFS, CIFS, Ceph, FUSE, ...), and anything
    // not known: operations may hang, and others may change it where this kernel never sees.
    kRemote,
    // A local disk or memory, whose lower layers may still change beneath it (overlayfs):
    // operations may be slow but do not hang.
    kLocalLayered,
    // A local disk or memory, every change through this kernel: a path read back, and a watch
    // on a directory, tell the truth.
    kLocal,
};

FileSystemKind KindOfFileSystem(int descriptor);

}  // namespace Tessary
