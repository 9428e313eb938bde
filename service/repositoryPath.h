// Finds entries of the repository without ever leaving it. Request paths come from clients and the
// service runs privileged, so a symbolic link in the repository that leads elsewhere (to /etc, say)
// must not make the service read or reveal anything outside: such an entry is reported as outside
// and its callers answer as for a missing one.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/plinth/file.h"
#include "platform/util/uniqueDescriptor.h"

namespace Tessary {

// The repository root, opened once for a request: every entry the request looks up is found
// beneath this very directory, whatever a reload names as the root meanwhile.
class RepositoryRoot {
  public:
    RepositoryRoot() = default;
    // `path` is the root as configured; it may itself be a symbolic link, which is the
    // operator's choice and is followed. Check IsOpen: a root that is missing or not a
    // directory is not opened, and GetError says why.
    explicit RepositoryRoot(std::string path);

    bool IsOpen() const noexcept { return static_cast<bool>(descriptor); }
    int GetError() const noexcept { return error; }
    const std::string& GetPath() const noexcept { return path; }
    int GetDescriptor() const noexcept { return descriptor.Get(); }

  private:
    std::string path;
    UniqueDescriptor descriptor;
    int error = 0;
};

// An entry found below the repository root. It is held by a descriptor without read access, so
// its status can be read (and a cached copy served) without ever opening the content.
class RepositoryEntry {
  public:
    enum class Outcome {
        kFound,
        kMissing,  // GetError() says why: ENOENT, ENOTDIR, ELOOP, EACCES, ...
        kOutside,  // only reachable by leaving the repository
    };

    // `below` names the entry under the root ("/a/b/file"). Symbolic links under the root are
    // followed while they stay inside it: relative ones, and absolute ones that name the root by
    // its configured or its real path. A root that is not open makes every entry missing.
    static RepositoryEntry Resolve(const RepositoryRoot& root, std::string_view below);
    // The same answer, found by walking one component at a time. Resolve uses it where the
    // kernel cannot resolve beneath a directory, or refuses to (an absolute link, an escape).
    static RepositoryEntry ResolveByWalk(const RepositoryRoot& root, std::string_view below);
    // Whether `below` is a directory, without keeping or examining it: where the kernel can
    // decide, one system call. An entry that is not a directory is missing.
    static Outcome FindDirectory(const RepositoryRoot& root, std::string_view below);

    Outcome GetOutcome() const noexcept { return outcome; }
    int GetError() const noexcept { return error; }
    // Only meaningful when found.
    const struct stat& GetStatus() const noexcept { return status; }
    bool IsDirectory() const noexcept;
    bool IsRegularFile() const noexcept;

    // Opens for reading the very file that was found (not whatever the path names by now).
    // `openFlags` are the framework file's open flags. Throws Plinth::SystemException.
    Plinth::Ref<Plinth::System::File> OpenForReading(uint32_t openFlags) const;

  private:
    RepositoryEntry(Outcome resolved, int resolveError, UniqueDescriptor found);

    Outcome outcome = Outcome::kMissing;
    int error = 0;
    UniqueDescriptor descriptor;
    struct stat status {};
};

}  // namespace Tessary
