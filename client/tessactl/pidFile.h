// The service's PID file: how tessactl finds the running service.
#pragma once

#include <sys/types.h>

#include <string>

constexpr char kPidFilePath[] = "/var/run/corvane/tessad.PID";

// The process id the file names. Throws std::runtime_error saying what is wrong: no file (the
// service does not seem to be running), an unreadable one, or one that holds no process id.
pid_t ReadPidFile(const std::string& path);
