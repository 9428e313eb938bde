/*
 * Gives a socket the service created itself the client group and mode 0660, so that group members
 * can connect. A socket passed in by the service manager, or a host without the group, leaves the
 * socket as it was. The group is looked up by name with the reentrant getgrnam_r.
 */
#include "service/clientGroup.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/plinth/log.h"
#include "service/socketActivation.h"

namespace Tessary {
namespace {

using Plinth::Service::kLogInfo;
using Plinth::Service::kLogWarning;
using Plinth::Service::LogInternal;

Plinth::Service::StaticLogger logger("ClientGroup");

bool FindGroup(const char* name, gid_t& group) {
    std::vector<char> buffer(4096);
    struct group entry {};
    struct group* found = nullptr;
    // A nonzero result (a lookup error) and a null `found` (no such group) both count as no group.
    if (::getgrnam_r(name, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return false;
    group = found->gr_gid;
    return true;
}

}  // namespace

void OpenSocketToClientGroup(const std::string& socketPath) {
    gid_t group = 0;
    // A nonnegative descriptor from socket activation means the service manager made the socket,
    // so its unit's owner and mode stand.
    if (SocketActivation::PassedSocket() >= 0 || !FindGroup(kClientGroup, group))
        return;
    // A uid of -1 leaves the owner as it is, so only the group changes.
    if (::chown(socketPath.c_str(), static_cast<uid_t>(-1), group) != 0 ||
        ::chmod(socketPath.c_str(), 0660) != 0) {
        LogInternal(*logger, kLogWarning, "Failed to open socket %1 to the group %2: %3",
                    socketPath, kClientGroup, Plinth::ErrnoFormatter(errno));
        return;
    }
    LogInternal(*logger, kLogInfo, "Socket %1 is open to the group %2", socketPath, kClientGroup);
}

}  // namespace Tessary
