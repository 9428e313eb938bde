// The listening socket a service manager may pass to the service (socket activation, the
// protocol of sd_listen_fds(3)): LISTEN_PID names this process and LISTEN_FDS counts the
// descriptors passed from 3 on. Connections made while no service runs then wait in the
// socket's queue for the next one, and the manager, not the service, owns the socket file.
#pragma once

#include <string>

namespace Tessary::SocketActivation {

// Reads the variables and removes them, so that no child of the service takes the socket for
// its own. Call at the very start of main, before any other thread exists.
void TakeFromEnvironment();
// The passed descriptor, or -1 when nothing was passed to this process. Throws
// Plinth::Exception when something was passed but not exactly one descriptor.
int PassedSocket();
// Throws Plinth::Exception, saying what the descriptor is instead, unless it is a listening
// UNIX stream socket bound to `path`, or to another name of the same file: serving on anything
// else would hide the misconfiguration.
void CheckPassedSocket(int descriptor, const std::string& path);

}  // namespace Tessary::SocketActivation
