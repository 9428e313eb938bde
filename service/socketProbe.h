// Whether a live service already answers on a UNIX socket path, so that a second one does not
// replace its socket and leave it running but unreachable.
#pragma once

#include <string>

namespace Tessary {

// A refused connection means a stale file; a full backlog (EAGAIN) still means a live listener.
// Throws Plinth::SystemException when no probe socket can be had.
bool AnotherServiceListensOn(const std::string& path);

}  // namespace Tessary
