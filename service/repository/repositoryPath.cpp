#include "service/repository/repositoryPath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "platform/plinth/exception.h"
#include "platform/plinth/systemFactory.h"
#include "service/repository/readBackPath.h"
#include "service/repository/reusedDescriptors.h"

namespace Tessary {
namespace {

using Outcome = RepositoryEntry::Outcome;

// The kernel's own limit on the links followed in one path.
constexpr int kMaxLinks = 40;

// One component, never following it if it is a link.
UniqueDescriptor OpenComponent(int directory, const std::string& name) {
    return UniqueDescriptor(OpenReleasingReused(
        [&] { return ::openat(directory, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC); }));
}

UniqueDescriptor OpenBeneath(int root, std::string_view below, uint64_t extraFlags = 0) {
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC | extraFlags;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    below.remove_prefix(std::min(below.find_first_not_of('/'), below.size()));
    std::string relative(below.empty() ? "." : below);
    return UniqueDescriptor(OpenReleasingReused([&] {
        return static_cast<int>(::syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how));
    }));
}

// The kernel refuses with EXDEV an escape and also any absolute link, and with EAGAIN where it
// could not rule out a rename racing with "..". Where it lacks the call, the answer is ENOSYS,
// or EPERM from a sandbox that filters system calls it does not know.
bool WalkMustDecide(int error) {
    return error == EXDEV || error == EAGAIN || error == ENOSYS || error == EPERM;
}

// The names between the slashes, without empty ones and ".".
std::vector<std::string> Components(std::string_view path) {
    std::vector<std::string> names;
    while (!path.empty()) {
        size_t slash = std::min(path.find('/'), path.size());
        std::string_view name = path.substr(0, slash);
        if (!name.empty() && name != ".")
            names.emplace_back(name);
        path.remove_prefix(std::min(slash + 1, path.size()));
    }
    return names;
}

// "a/file/" and "a/file/." name nothing when file is not a directory.
bool DemandsDirectory(std::string_view path) {
    return path.ends_with('/') || path.ends_with("/.") || path == ".";
}

std::optional<std::string> ReadLink(int link) {
    // An empty name reads the link that an O_PATH descriptor holds.
    std::string target(PATH_MAX, '\0');
    ssize_t length = ::readlinkat(link, "", target.data(), target.size());
    if (length < 0)
        return std::nullopt;
    if (static_cast<size_t>(length) == target.size()) {
        errno = ENAMETOOLONG;
        return std::nullopt;
    }
    target.resize(static_cast<size_t>(length));
    return target;
}

// What an absolute link target names below the root, if it begins with the root's configured or
// real path. Whole names are compared, so /srv/repo2 is not under /srv/repo; ".." that follows
// the root's path is left to the walk, which refuses to climb above the root.
std::optional<std::vector<std::string>> BelowRoot(const std::string& root,
                                                  const std::string& target) {
    std::vector<std::string> targetNames = Components(target);
    auto rest = [&](const std::vector<std::string>& rootNames) {
        std::optional<std::vector<std::string>> below;
        if (rootNames.size() <= targetNames.size() &&
            std::equal(rootNames.begin(), rootNames.end(), targetNames.begin())) {
            below.emplace(targetNames.begin() + static_cast<ptrdiff_t>(rootNames.size()),
                          targetNames.end());
        }
        return below;
    };
    if (auto below = rest(Components(root)))
        return below;
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(root.c_str(), nullptr), &std::free);
    return real ? rest(Components(real.get())) : std::nullopt;
}

struct Resolution {
    Outcome outcome;
    int error;
    UniqueDescriptor found;
    bool byKernel = false;  // found by one openat2, which also applied its flags
};

// A lookup that failed: missing when the system says the entry is not there, else a failure.
Resolution NotFound(int error) {
    return {IsAbsence(error) ? Outcome::kMissing : Outcome::kFailed, error, {}};
}

// Resolves like the kernel does (links followed physically, ".." to the parent of where a link
// led), keeping the chain of directories entered so that ".." never goes above the root.
Resolution Walk(const RepositoryRoot& root, std::string_view below) {
    std::vector<UniqueDescriptor> entered;
    auto current = [&] { return entered.empty() ? root.GetDescriptor() : entered.back().Get(); };
    std::vector<std::string> names = Components(below);
    std::deque<std::string> pending(names.begin(), names.end());
    if (DemandsDirectory(below))
        pending.emplace_back(".");
    int linksFollowed = 0;
    while (!pending.empty()) {
        std::string name = std::move(pending.front());
        pending.pop_front();
        if (name == ".")
            continue;
        if (name == "..") {
            if (entered.empty())
                return {Outcome::kOutside, EXDEV, {}};
            entered.pop_back();
            continue;
        }
        UniqueDescriptor entry = OpenComponent(current(), name);
        struct stat status {};
        if (!entry || ::fstat(entry.Get(), &status) != 0)
            return NotFound(errno);
        if (S_ISLNK(status.st_mode)) {
            if (++linksFollowed > kMaxLinks)
                return NotFound(ELOOP);
            std::optional<std::string> target = ReadLink(entry.Get());
            if (!target)
                return NotFound(errno);
            std::vector<std::string> next = Components(*target);
            if (target->starts_with('/')) {
                std::optional<std::vector<std::string>> inside = BelowRoot(root.GetPath(), *target);
                if (!inside)
                    return {Outcome::kOutside, EXDEV, {}};
                next = std::move(*inside);
                entered.clear();
            }
            if (DemandsDirectory(*target))
                next.emplace_back(".");
            pending.insert(pending.begin(), next.begin(), next.end());
            continue;
        }
        if (pending.empty())
            return {Outcome::kFound, 0, std::move(entry)};
        if (!S_ISDIR(status.st_mode))
            return NotFound(ENOTDIR);
        entered.push_back(std::move(entry));
    }
    // The path ended on a directory already entered (or the root itself).
    UniqueDescriptor directory = OpenComponent(current(), ".");
    if (!directory)
        return NotFound(errno);
    return {Outcome::kFound, 0, std::move(directory)};
}

enum class Method { kKernelFirst, kWalkOnly };

Resolution ResolveBelow(const RepositoryRoot& root, std::string_view below, Method method,
                        uint64_t kernelFlags = 0) {
    if (!root.IsOpen())
        return NotFound(root.GetError());
    if (method == Method::kKernelFirst) {
        if (UniqueDescriptor found = OpenBeneath(root.GetDescriptor(), below, kernelFlags))
            return {Outcome::kFound, 0, std::move(found), true};
        if (!WalkMustDecide(errno))
            return NotFound(errno);
    }
    return Walk(root, below);
}

// Opens a file for reading without waiting for anything: opening a FIFO for reading, or some
// devices, blocks until a peer appears, which would hold a worker for as long as nobody comes.
// The caller clears O_NONBLOCK once it knows the file is regular; `flags` says which flags the
// descriptor has. Only the owner (or a privileged caller) may skip the access time: others
// read normally.
UniqueDescriptor OpenWithoutWaiting(int directory, const char* name, int& flags) {
    flags |= O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOATIME;
    return UniqueDescriptor(OpenReleasingReused([&] {
        int opened = ::openat(directory, name, flags);
        if (opened < 0 && errno == EPERM) {
            flags &= ~O_NOATIME;
            opened = ::openat(directory, name, flags);
        }
        return opened;
    }));
}

// Whether `opened` is the version of the file that was examined: a rewrite in place between
// the two changes the change time at least, and the content then is not what was examined.
bool IsSameVersion(const struct stat& examined, const struct stat& opened) {
    auto same = [](const timespec& a, const timespec& b) {
        return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    };
    return opened.st_dev == examined.st_dev && opened.st_ino == examined.st_ino &&
           opened.st_size == examined.st_size && same(opened.st_mtim, examined.st_mtim) &&
           same(opened.st_ctim, examined.st_ctim);
}

// The root's path as the kernel reads it back, without a trailing '/'; unset for anything but
// an absolute path ("anon_inode:", an unreachable or deleted root), which cannot be compared.
std::optional<std::string> ReadBackRoot(int root) {
    char buffer[PATH_MAX];
    std::optional<std::string_view> path = ReadBackPath(root, buffer);
    if (!path || !path->starts_with('/') || path->ends_with(kDeletedSuffix))
        return std::nullopt;
    if (path->ends_with('/'))
        path->remove_suffix(1);
    return std::string(*path);
}

}  // namespace

bool IsAbsence(int error) noexcept {
    return error == ENOENT || error == ENOTDIR || error == ELOOP || error == ENAMETOOLONG;
}

RepositoryRoot::RepositoryRoot(std::string rootPath) {
    auto root = std::make_shared<Opened>();
    root->path = std::move(rootPath);
    root->descriptor = UniqueDescriptor(OpenReleasingReused(
        [&] { return ::open(root->path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); }));
    if (root->descriptor) {
        root->readBack = ReadBackRoot(root->descriptor.Get());
        root->directories =
            std::make_unique<DirectoryCache>(root->readBack, root->descriptor.Get());
    } else {
        root->error = errno;
    }
    opened = std::move(root);
}

const std::string& RepositoryRoot::GetPath() const noexcept {
    static const std::string none;
    return opened ? opened->path : none;
}

bool RepositoryRoot::IsBeneath(int descriptor) const {
    char buffer[PATH_MAX];
    std::optional<std::string_view> path;
    if (!opened || !opened->readBack || !(path = ReadBackPath(descriptor, buffer)))
        return false;
    if (IsAtOrBeneath(*path, *opened->readBack))
        return true;
    // The root may have been renamed since it was opened, taking everything beneath it along.
    std::optional<std::string> rootNow = ReadBackRoot(opened->descriptor.Get());
    return rootNow && IsAtOrBeneath(*path, *rootNow);
}

bool RepositoryRoot::IsStillLinked() const noexcept {
    struct stat status {};
    return IsOpen() && ::fstat(opened->descriptor.Get(), &status) == 0 && status.st_nlink > 0;
}

RepositoryEntry::RepositoryEntry(const RepositoryRoot& root, Outcome resolved, int resolveError,
                                 UniqueDescriptor found)
    : root(root), outcome(resolved), error(resolveError), descriptor(std::move(found)) {
    if (outcome == Outcome::kFound && ::fstat(descriptor.Get(), &status) != 0) {
        outcome = Outcome::kFailed;
        error = errno;
    }
}

RepositoryEntry RepositoryEntry::Resolve(const RepositoryRoot& root, std::string_view below) {
    Resolution resolved = ResolveBelow(root, below, Method::kKernelFirst);
    return RepositoryEntry(root, resolved.outcome, resolved.error, std::move(resolved.found));
}

RepositoryEntry RepositoryEntry::ResolveByWalk(const RepositoryRoot& root, std::string_view below) {
    Resolution resolved = ResolveBelow(root, below, Method::kWalkOnly);
    return RepositoryEntry(root, resolved.outcome, resolved.error, std::move(resolved.found));
}

RepositoryEntry::RepositoryEntry(const RepositoryRoot& root, const struct stat& examined,
                                 int directory, std::string_view name)
    : root(root),
      outcome(Outcome::kFound),
      status(examined),
      directoryDescriptor(directory),
      nameInDirectory(name) {}

RepositoryEntry RepositoryEntry::ResolveIn(const RepositoryRoot& root,
                                           const RepositoryDirectory& directory,
                                           std::string_view below, std::string_view name) {
    // One name, not followed if it is a link, cannot lead anywhere but into the directory.
    bool plainName =
        !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
    if (plainName && directory.GetOutcome() == Outcome::kFound) {
        std::string nameText(name);
        struct stat examined {};
        if (::fstatat(directory.GetDescriptor(), nameText.c_str(), &examined,
                      AT_SYMLINK_NOFOLLOW) == 0) {
            if (!S_ISLNK(examined.st_mode))
                return RepositoryEntry(root, examined, directory.GetDescriptor(), name);
        } else if (errno == ENOENT) {
            return RepositoryEntry(root, Outcome::kMissing, ENOENT, {});
        }
    }
    return Resolve(root, below);
}

bool RepositoryEntry::IsDirectory() const noexcept {
    return outcome == Outcome::kFound && S_ISDIR(status.st_mode);
}

bool RepositoryEntry::IsRegularFile() const noexcept {
    return outcome == Outcome::kFound && S_ISREG(status.st_mode);
}

RepositoryEntry::OpenedFile RepositoryEntry::OpenForReading(const std::string& path) const {
    if (outcome != Outcome::kFound)
        throw Plinth::SystemException(EBADF, "Cannot open an entry that was not found");
    // Reopening through the descriptor's /proc entry opens the very file that was resolved and
    // examined: no second resolution that a change in between could redirect. Examined by
    // name, the name is opened without following a link, and whatever it leads to now must be
    // the file examined.
    int flags = descriptor ? 0 : O_NOFOLLOW;
    UniqueDescriptor opened =
        descriptor
            ? OpenWithoutWaiting(
                  AT_FDCWD, ("/proc/self/fd/" + std::to_string(descriptor.Get())).c_str(), flags)
            : OpenWithoutWaiting(directoryDescriptor, nameInDirectory.c_str(), flags);
    OpenedFile result;
    if (!opened) {
        // A link put in place of the name since it was examined: not the file examined.
        if (errno == ELOOP && !descriptor)
            throw Plinth::SystemException(ESTALE, path + " was replaced after it was examined");
        throw Plinth::SystemException(errno, "Failed to open " + path);
    }
    if (::fstat(opened.Get(), &result.status) != 0)
        throw Plinth::SystemException(errno, "Failed to examine " + path);
    // Whatever else stands there now is answered as a missing file, before any read of it.
    if (!S_ISREG(result.status.st_mode))
        return result;
    if (!IsSameVersion(status, result.status))
        throw Plinth::SystemException(ESTALE, path + " changed after it was examined");
    // The file was looked up in a directory found earlier (or is held by a descriptor found
    // earlier), which may have left the repository since. Beneath the root once it is open, the
    // content opened is what the repository holds; a change made to it while it was away and
    // undone before it came back changes its change time, which the check before a response's
    // last bytes compares with the one taken here.
    if (!root.IsBeneath(descriptor ? descriptor.Get() : directoryDescriptor))
        throw Plinth::SystemException(ESTALE, path + " left the repository while it was opened");
    if (::fcntl(opened.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        throw Plinth::SystemException(errno, "Failed to make reads of " + path + " wait");
    result.file = Plinth::System::GetSystemFactory().CreateFile(path);
    result.file->Adopt(opened.Release());
    result.claim = DescriptorClaim(1);
    return result;
}

RepositoryDirectory::RepositoryDirectory(const RepositoryRoot& root, std::string_view below) {
    DirectoryCache* cache = root.GetDirectoryCache();
    DirectoryCache::MountsSeen mountsSeen = 0;
    if (cache && (descriptor = cache->Find(below, mountsSeen))) {
        outcome = Outcome::kFound;
        return;
    }
    // The kernel checks that it is a directory; only a walk's answer needs examining.
    Resolution resolved = ResolveBelow(root, below, Method::kKernelFirst, O_DIRECTORY);
    struct stat status {};
    if (resolved.outcome == Outcome::kFound && !resolved.byKernel) {
        if (::fstat(resolved.found.Get(), &status) != 0) {
            outcome = Outcome::kFailed;
            error = errno;
            return;
        }
        if (!S_ISDIR(status.st_mode)) {
            error = ENOTDIR;
            return;
        }
    }
    outcome = resolved.outcome;
    error = resolved.error;
    if (outcome != Outcome::kFound)
        return;
    descriptor = std::make_shared<const UniqueDescriptor>(std::move(resolved.found));
    if (cache)
        cache->Keep(below, descriptor, mountsSeen);
}

}  // namespace Tessary
