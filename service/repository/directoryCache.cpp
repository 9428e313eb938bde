#include "service/repository/directoryCache.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <optional>

namespace Tessary {
namespace {

// A path the kernel reads back for a directory deleted since it was opened.
constexpr std::string_view kDeletedSuffix = " (deleted)";

// The path the kernel gives for what `descriptor` holds. One system call.
std::optional<std::string_view> ReadBackPath(int descriptor, char (&buffer)[PATH_MAX]) {
    char link[32];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", descriptor);
    ssize_t length = ::readlink(link, buffer, sizeof buffer);
    if (length < 0 || static_cast<size_t>(length) == sizeof buffer)
        return std::nullopt;
    return std::string_view(buffer, static_cast<size_t>(length));
}

}  // namespace

DirectoryCache::DirectoryCache(int root, size_t capacity) : directories(capacity) {
    char buffer[PATH_MAX];
    std::optional<std::string_view> path = ReadBackPath(root, buffer);
    // Anything but an absolute path ("anon_inode:", an unreachable root) cannot be compared.
    if (!path || !path->starts_with('/') || path->ends_with(kDeletedSuffix))
        return;
    if (path->ends_with('/'))
        path->remove_suffix(1);
    rootPath = *path;
}

SharedDescriptor DirectoryCache::Find(std::string_view below) {
    if (!rootPath)
        return nullptr;
    SharedDescriptor kept = directories.Find(below);
    if (!kept || IsAt(*kept, below))
        return kept;
    directories.Forget(below, kept);
    return nullptr;
}

void DirectoryCache::Keep(std::string_view below, SharedDescriptor directory) {
    if (rootPath && IsAt(*directory, below))
        directories.Keep(below, std::move(directory));
}

// The kernel reads back each name from the directory up to the root of the file system as it
// stands now, and never a link, "." or "..": when that is the root's path and then exactly the
// names asked for, a lookup of them beneath the root finds this directory. That holds while
// the root itself stays where it was opened (a reload opens the root, and with it this cache,
// anew). A path that merely ends like a deleted one's cannot be told from one, and is never
// proven.
bool DirectoryCache::IsAt(const UniqueDescriptor& directory, std::string_view below) const {
    if (!below.starts_with('/') || below.ends_with(kDeletedSuffix))
        return false;
    char buffer[PATH_MAX];
    std::optional<std::string_view> path = ReadBackPath(directory.Get(), buffer);
    return path && path->size() == rootPath->size() + below.size() &&
           path->starts_with(*rootPath) && path->ends_with(below);
}

}  // namespace Tessary
