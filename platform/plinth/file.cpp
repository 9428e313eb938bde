/*
 * Wraps POSIX calls for one path: stat-based queries, directory creation with optional parents,
 * deletion, and open, read, write, flush and close on a descriptor the object owns. Failures
 * become SystemException through ThrowErrno, which names the action and the path, except in
 * CreateDirectory and Close, which return the errno. Open and Adopt close any descriptor already
 * held, and the destructor closes the last one, so a File holds at most one descriptor.
 */
#include "platform/plinth/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "platform/plinth/exception.h"

namespace Plinth::System {
namespace {

[[noreturn]] void ThrowErrno(int errorNumber, const std::string& action, const std::string& path) {
    throw SystemException(errorNumber, action + " " + path);
}

// Append and exclusive apply only to writes, no-access-time only to reads; a write with
// kOpenAppend gives O_WRONLY|O_CREAT|O_APPEND and no O_TRUNC.
int OpenFlags(int access, uint32_t flags) {
    int result = access == File::kAccessWrite ? O_WRONLY | O_CREAT : O_RDONLY;
    if (access == File::kAccessWrite) {
        result |= (flags & File::kOpenAppend) != 0 ? O_APPEND : O_TRUNC;
        if ((flags & File::kOpenExclusive) != 0)
            result |= O_EXCL;
    }
    if ((flags & File::kOpenNoAccessTime) != 0 && access == File::kAccessRead)
        result |= O_NOATIME;
    if ((flags & File::kOpenCloseOnExec) != 0)
        result |= O_CLOEXEC;
    return result;
}

int MakeDirectory(const std::string& path, bool withParents) {
    if (::mkdir(path.c_str(), 0755) == 0)
        return 0;
    int error = errno;
    // An existing entry counts as success only when it is a directory; a regular file at the path
    // reports EEXIST.
    if (error == EEXIST) {
        struct stat status {};
        return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode) ? 0 : EEXIST;
    }
    // Only ENOENT means a missing parent, and only then, when parents were asked for, does it
    // recurse.
    if (error != ENOENT || !withParents)
        return error;
    // Searching from size-2 skips a trailing slash: for "/a/b/" the slash at index 2 is found, so
    // the parent is "/a".
    auto slash = path.find_last_of('/', path.size() > 1 ? path.size() - 2 : 0);
    // A single relative component or a child of the root has no parent to create, so the first
    // error stands.
    if (slash == std::string::npos || slash == 0)
        return error;
    if (int parentError = MakeDirectory(path.substr(0, slash), true); parentError != 0) {
        return parentError;
    }
    // Once the parents exist, the second attempt also accepts EEXIST, for an entry that appeared
    // in the meantime.
    return ::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST ? 0 : errno;
}

}  // namespace

File::File(std::string path) : path(std::move(path)) {}

File::~File() {
    Close();
}

bool File::Exists() const {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0;
}

bool File::IsDirectory() const {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

int File::CreateDirectory(int flags) {
    return MakeDirectory(path, (flags & kCreateParents) != 0);
}

void File::Delete(bool ignoreMissing) {
    if (::unlink(path.c_str()) == 0)
        return;
    // For a directory unlink fails with EISDIR, so an empty directory is removed by rmdir; errno
    // below comes from whichever call failed last.
    if (errno == EISDIR && ::rmdir(path.c_str()) == 0)
        return;
    if (errno == ENOENT && ignoreMissing)
        return;
    ThrowErrno(errno, "Failed to delete", path);
}

void File::Open(int access, uint32_t flags) {
    // Releases a descriptor held from an earlier open before replacing it.
    Close();
    int openFlags = OpenFlags(access, flags);
    int fd = ::open(path.c_str(), openFlags, 0644);
    // Only the owner (or a privileged caller) may skip the access time: others read normally.
    if (fd < 0 && errno == EPERM && (openFlags & O_NOATIME) != 0) {
        fd = ::open(path.c_str(), openFlags & ~O_NOATIME, 0644);
    }
    if (fd < 0)
        ThrowErrno(errno, "Failed to open", path);
    descriptor = fd;
}

void File::Adopt(int openDescriptor) {
    Close();
    descriptor = openDescriptor;
}

size_t File::Read(void* buffer, size_t length) {
    // Only EINTR is retried; a short read is returned as it is.
    for (;;) {
        ssize_t count = ::read(descriptor, buffer, length);
        if (count >= 0)
            return static_cast<size_t>(count);
        if (errno != EINTR)
            ThrowErrno(errno, "Failed to read", path);
    }
}

// A later error or zero-byte write after some progress returns the partial count; for example 4096
// bytes requested, 1000 written, then ENOSPC returns 1000.
size_t File::Write(const void* buffer, size_t length) {
    const auto* bytes = static_cast<const char*>(buffer);
    size_t written = 0;
    while (written < length) {
        ssize_t count = ::write(descriptor, bytes + written, length - written);
        if (count > 0) {
            written += static_cast<size_t>(count);
        } else if (count < 0 && errno == EINTR) {
            continue;
        } else if (written == 0) {
            // A write that returns 0 sets no errno, so it is reported as ENOSPC.
            ThrowErrno(count < 0 ? errno : ENOSPC, "Failed to write", path);
        } else {
            break;
        }
    }
    return written;
}

// Measures the open descriptor, not the path; on a closed file fstat fails and this throws.
int64_t File::GetSize() const {
    struct stat status {};
    if (::fstat(descriptor, &status) != 0)
        ThrowErrno(errno, "Failed to get the size of", path);
    return status.st_size;
}

void File::Flush() {
    // EINVAL and EROFS mean the descriptor cannot be synchronised, as with a pipe, and are taken
    // as flushed.
    if (::fdatasync(descriptor) != 0 && errno != EINVAL && errno != EROFS) {
        ThrowErrno(errno, "Failed to flush", path);
    }
}

int File::Close() {
    if (descriptor < 0)
        return 0;
    // The descriptor is marked closed before close runs, so a failed close is not attempted again
    // by the destructor.
    int fd = std::exchange(descriptor, -1);
    return ::close(fd) == 0 ? 0 : errno;
}

std::vector<std::string> File::ListDirectory(const std::string& path) {
    // The deleter closes the directory on every exit, also when appending a name throws.
    std::unique_ptr<DIR, int (*)(DIR*)> directory(::opendir(path.c_str()), ::closedir);
    if (!directory)
        ThrowErrno(errno, "Failed to list", path);
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(directory.get())) {
        std::string_view name = entry->d_name;
        if (name != "." && name != "..")
            names.emplace_back(name);
    }
    return names;
}

}  // namespace Plinth::System
