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

// An entry found below the repository root. It is held by a descriptor without read access, so
// its status can be read (and a cached copy served) without ever opening the content.
class RepositoryEntry {
  public:
    enum class Outcome {
        kFound,
        kMissing,  // GetError() says why: ENOENT, ENOTDIR, ELOOP, EACCES, ...
        kOutside,  // only reachable by leaving the repository
    };

    // `root` is the repository root as configured; it may itself be a symbolic link, which is
    // the operator's choice and is followed. `below` names the entry under it ("/a/b/file").
    // Symbolic links under the root are followed while they stay inside it: relative ones, and
    // absolute ones that name the root by its configured or its real path.
    static RepositoryEntry Resolve(const std::string& root, std::string_view below);
    // The same answer, found by walking one component at a time. Resolve uses it where the
    // kernel cannot resolve beneath a directory, or refuses to (an absolute link, an escape).
    static RepositoryEntry ResolveByWalk(const std::string& root, std::string_view below);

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
