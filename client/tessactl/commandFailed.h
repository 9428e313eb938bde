// A command's failure with the exit status it ends with; main prints the message and returns
// the status. Other exceptions end the command with status 1.
#pragma once

#include <stdexcept>
#include <string>

// Exit statuses shared by the commands that find the running service.
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNotRunning = 3;

class CommandFailed : public std::runtime_error {
  public:
    CommandFailed(int status, const std::string& message)
        : std::runtime_error(message), status(status) {}
    int status;
};
