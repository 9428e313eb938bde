// The service's PID file: how tessactl finds the running service.
#pragma once

#include <sys/types.h>

#include <stdexcept>
#include <string>

constexpr char kPidFilePath[] = "/var/run/corvane/tessad.PID";

// A PID file this user may not read: the service may well be running.
class PidFileDenied : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The process id the file names. Throws PidFileDenied when this user may not read it, else
// std::runtime_error saying what is wrong: no file (the service does not seem to be running),
// an unreadable one, or one that holds no process id.
pid_t ReadPidFile(const std::string& path);
