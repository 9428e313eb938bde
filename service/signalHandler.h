// SIGHUP reloads the configuration and SIGTERM stops the service: it takes no new connection,
// lets the responses being sent finish (up to a bound; a second SIGTERM ends the wait) and
// ends the process. The handler only writes the signal number into a pipe; a thread of its own
// reads it and does the work, one signal at a time. Only main calls these.
#pragma once

namespace Tessary {

// Called first thing in main, before any other thread exists: every thread the service starts
// inherits the block, so the signals reach only the main thread once it installs the handlers,
// and they are handled in the order they arrive.
void BlockHandledSignals();
void InstallSignalHandlers();
// The exit handler: restores the default dispositions and closes the pipe.
void RestoreSignalHandlers();

}  // namespace Tessary
