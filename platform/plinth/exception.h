// The framework's exception hierarchy. SystemException appends the descriptive text for its
// error number, so what() alone tells an operator what went wrong.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace Plinth {

class Throwable : public std::exception {
  public:
    explicit Throwable(std::string message) : message(std::move(message)) {}
    const char* what() const noexcept override { return message.c_str(); }

  protected:
    std::string message;
};

class Exception : public Throwable {
  public:
    explicit Exception(std::string message) : Throwable(std::move(message)) {}
};

class SystemException : public Exception {
  public:
    SystemException(int errorNumber, const std::string& message);
    int GetErrorNumber() const noexcept { return errorNumber; }

  private:
    int errorNumber;
};

// A pending operation ended because its object was closed or its operation was cancelled.
class CanceledException : public Exception {
  public:
    CanceledException() : Exception("Operation canceled") {}
};

// A pending operation ran out of time. what() is the description the time-out was set with;
// the time allowed is kept apart so that a log line can say how long was waited.
class TimeoutException : public Exception {
  public:
    TimeoutException(std::string description, int64_t timeoutUs)
        : Exception(std::move(description)), timeoutUs(timeoutUs) {}
    int64_t GetTimeoutUs() const noexcept { return timeoutUs; }
    // "60 s" for whole seconds, else "1500 ms".
    std::string DescribeTimeout() const;

  private:
    int64_t timeoutUs;
};

}  // namespace Plinth
