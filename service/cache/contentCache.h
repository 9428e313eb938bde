// What the request path needs of the local content cache. A resource version is named by its
// datastore path, modification time and size; a copy serves only the very file it was made
// from (same device, inode, size, modification and change time, to the nanosecond).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <string>

#include "platform/plinth/file.h"
#include "platform/plinth/sync.h"

namespace Tessary {

// Any thread may call any member.
class ContentCache : public Plinth::System::LockableObjectImpl {
  public:
    // A copy opened for reading and its status as it was verified: the transfer checks the
    // copy against that status, with no examination of its own.
    struct VerifiedCopy {
        Plinth::Ref<Plinth::System::File> file;
        struct stat status {};
    };

    // A verified copy of `source`, the datastore file as examined. Throws Plinth::Exception on
    // a miss or a bad copy.
    virtual VerifiedCopy Lookup(const std::string& path, const struct stat& source) = 0;
    // A new copy opened for writing, named by the version the request examined (`mtime`,
    // `size`: Commit and Drop name it the same way) and recording `source`, the status of the
    // opened file it is filled from. Throws Plinth::Exception when it cannot be cached.
    virtual Plinth::Ref<Plinth::System::File> Add(const std::string& path, const timespec& mtime,
                                                  int64_t size, const struct stat& source) = 0;
    // The copy is complete: it may now be served.
    virtual void Commit(const std::string& path, const timespec& mtime, int64_t size) = 0;
    // The copy is abandoned or bad: forget and delete it.
    virtual void Drop(const std::string& path, const timespec& mtime, int64_t size) = 0;
    // Rebuilds the in-memory state from the cache directory (start-up and reload).
    virtual void Init() = 0;

    // For the operator: complete copies listed, bytes counted (copies being written included)
    // and the budget.
    struct Usage {
        int64_t files = 0;
        int64_t usedBytes = 0;    // copies listed and copies being written, at nominal size
        int64_t budgetBytes = 0;  // 0: caching is off
    };
    virtual Usage GetUsage() const = 0;
};

}  // namespace Tessary
