#include "service/instanceLock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "platform/plinth/exception.h"

namespace Tessary {

UniqueDescriptor LockInstance(const std::string& path) {
    // The file stays when the service ends: removing it would let a start that opened the old
    // file and one that creates a new one both hold "the" lock.
    UniqueDescriptor file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!file)
        throw Plinth::SystemException(errno, "Failed to open the instance lock " + path);
    int result;
    while ((result = ::flock(file.Get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (result == 0)
        return file;
    if (errno == EWOULDBLOCK) {
        throw Plinth::Exception("Another tessad is already running: it holds " + path +
                                "; not starting beside it");
    }
    throw Plinth::SystemException(errno, "Failed to lock " + path);
}

}  // namespace Tessary
