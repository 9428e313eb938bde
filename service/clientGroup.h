// Who may connect: root and the members of the client group that the package creates. A socket
// the service makes itself is given that group and mode 0660, as the socket unit gives the one
// it makes; a socket handed over by the service manager keeps what its unit says. Called once
// by main, on the main thread, before the listener starts accepting.
#pragma once

#include <string>

namespace Tessary {

inline constexpr const char* kClientGroup = "tessad-clients";

// Without the group on this host (a test or a demo) the socket stays as it was made.
void OpenSocketToClientGroup(const std::string& socketPath);

}  // namespace Tessary
