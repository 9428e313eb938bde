// SIGHUP reloads the configuration and SIGTERM stops the service. The handler only writes the
// signal number into a pipe; a pool thread reads it and does the work, one signal at a time.
#pragma once

namespace Tessary {

void InstallSignalHandlers();
// The exit handler: restores the default dispositions and closes the pipe.
void RestoreSignalHandlers();

}  // namespace Tessary
