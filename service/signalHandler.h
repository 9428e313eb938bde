// SIGHUP reloads the configuration and SIGTERM stops the service. The handler only writes the
// signal number into a pipe; a pool thread reads it and does the work, one signal at a time.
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
