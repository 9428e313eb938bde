// Finds entries of the repository without ever leaving it. Request paths come from clients and the
// service runs privileged, so a symbolic link in the repository that leads elsewhere (to /etc, say)
// must not make the service read or reveal anything outside: such an entry is reported as outside
// and its callers answer as for a missing one. Any thread may resolve and open; one object is
// used by one thread at a time (copies of a root share what they opened safely).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/plinth/file.h"
#include "platform/util/uniqueDescriptor.h"
#include "service/repository/directoryCache.h"
#include "service/repository/reusedDescriptors.h"

namespace Tessary {

// The repository root, opened once for each configuration that names it: every entry a request
// looks up is found beneath this very directory, whatever a reload names as the root meanwhile.
// Copies share the one opened directory, which is closed with the last of them, so a request
// keeps the root it started with for as long as it runs.
class RepositoryRoot {
  public:
    RepositoryRoot() = default;
    // `path` is the root as configured; it may itself be a symbolic link, which is the
    // operator's choice and is followed. Check IsOpen: a root that is missing or not a
    // directory is not opened, and GetError says why.
    explicit RepositoryRoot(std::string path);

    bool IsOpen() const noexcept { return opened && opened->descriptor; }
    int GetError() const noexcept { return opened ? opened->error : 0; }
    const std::string& GetPath() const noexcept;
    int GetDescriptor() const noexcept { return opened ? opened->descriptor.Get() : -1; }
    // False once the opened directory has been deleted: nothing can be found beneath it any
    // more, whatever now stands at the configured path.
    bool IsStillLinked() const noexcept;
    // The directories found below this root that later requests may use again; null when the
    // root is not open.
    DirectoryCache* GetDirectoryCache() const noexcept {
        return opened && opened->directories ? opened->directories.get() : nullptr;
    }
    // Whether what `descriptor` holds stands beneath this root now, as the kernel reads its
    // path back: false when that cannot be told. One system call.
    bool IsBeneath(int descriptor) const;

  private:
    struct Opened {
        std::string path;
        UniqueDescriptor descriptor;
        int error = 0;
        // The root's path as the kernel reads it back: without links, and without a trailing
        // '/' (so empty for "/"). Unset when it could not be read.
        std::optional<std::string> readBack;
        // Lives as long as the root, so no other root's requests ever see its directories.
        std::unique_ptr<DirectoryCache> directories;
    };
    std::shared_ptr<const Opened> opened;
};

class RepositoryDirectory;

// Whether a failed lookup means that the entry is not there (as opposed to the system failing
// to look: descriptors or memory short, an I/O error, no permission).
bool IsAbsence(int error) noexcept;

// An entry found below the repository root. It is held by a descriptor without read access (or,
// for a plain file examined in a directory already found, by that directory and its name), so
// its status can be read (and a cached copy served) without ever opening the content.
class RepositoryEntry {
  public:
    enum class Outcome {
        kFound,
        kMissing,  // GetError() says why: ENOENT, ENOTDIR, ELOOP, ENAMETOOLONG
        kOutside,  // only reachable by leaving the repository
        // The system could not look (EMFILE, ENOMEM, EIO, EACCES, ...; GetError() says which):
        // the entry may well exist, so this is the service's failure, never an absence.
        kFailed,
    };

    // `below` names the entry under the root ("/a/b/file"). Symbolic links under the root are
    // followed while they stay inside it: relative ones, and absolute ones that name the root by
    // its configured or its real path. A root that is not open makes every entry missing.
    static RepositoryEntry Resolve(const RepositoryRoot& root, std::string_view below);
    // The same answer, found by walking one component at a time. Resolve uses it where the
    // kernel cannot resolve beneath a directory, or refuses to (an absolute link, an escape).
    static RepositoryEntry ResolveByWalk(const RepositoryRoot& root, std::string_view below);
    // `name`, in a directory found as `below`'s parent: a file that is not a link is examined
    // with one system call, anything else is resolved from the root as Resolve does (`below`
    // names the same entry from there). The directory must outlive the entry.
    static RepositoryEntry ResolveIn(const RepositoryRoot& root,
                                     const RepositoryDirectory& directory, std::string_view below,
                                     std::string_view name);

    Outcome GetOutcome() const noexcept { return outcome; }
    int GetError() const noexcept { return error; }
    // Only meaningful when found.
    const struct stat& GetStatus() const noexcept { return status; }
    bool IsDirectory() const noexcept;
    bool IsRegularFile() const noexcept;

    struct OpenedFile {
        // Null when what is there is not a regular file (a FIFO, a socket, a device, a
        // directory): its callers answer as for a missing file.
        Plinth::Ref<Plinth::System::File> file;
        struct stat status {};  // of the file opened, taken before any byte of it was read
        // Counts the file among the descriptors requests hold: whoever sends the file keeps the
        // claim as long as the file.
        DescriptorClaim claim;
    };
    // Opens for reading the very file that was found (never whatever the path names by now: a
    // file replaced since it was examined is refused), without the access time, and so that
    // nothing found there can block: a FIFO or a device swapped in is refused before a read.
    // The file opened must still be the version examined (size, modification and change time),
    // and where it was opened must still lie beneath the root once it is open: a directory
    // moved out of the repository while a request looked into it serves nothing from outside.
    // Either is refused with ESTALE, the ordinary race with a writer. `path` names the file in
    // messages. Throws Plinth::SystemException.
    OpenedFile OpenForReading(const std::string& path) const;

  private:
    RepositoryEntry(const RepositoryRoot& root, Outcome resolved, int resolveError,
                    UniqueDescriptor found);
    RepositoryEntry(const RepositoryRoot& root, const struct stat& examined, int directory,
                    std::string_view name);

    RepositoryRoot root;  // what the file must lie beneath when it is opened
    Outcome outcome = Outcome::kMissing;
    int error = 0;
    UniqueDescriptor descriptor;
    struct stat status {};
    // Set instead of the descriptor for an entry examined in a directory.
    int directoryDescriptor = -1;
    std::string nameInDirectory;
};

// A directory found below the root, held open so that a name in it is examined without
// resolving the whole path again.
class RepositoryDirectory {
  public:
    RepositoryDirectory() = default;
    // Finds `below` as a directory: where the kernel can decide, with one system call, which
    // is also what proves a directory kept by the root's cache to be still the one asked for.
    // GetOutcome says whether it was found; an entry that is not a directory is missing.
    // GetError says why it was not.
    RepositoryDirectory(const RepositoryRoot& root, std::string_view below);

    RepositoryEntry::Outcome GetOutcome() const noexcept { return outcome; }
    int GetError() const noexcept { return error; }
    int GetDescriptor() const noexcept { return descriptor ? descriptor->Get() : -1; }

  private:
    RepositoryEntry::Outcome outcome = RepositoryEntry::Outcome::kMissing;
    int error = 0;
    // Shared with the root's cache, which may let go of it while this request still looks.
    SharedDescriptor descriptor;
};

}  // namespace Tessary
