/*
 * Builds exception messages: a system error gets the description of its error number appended, and
 * a time-out renders the time it allowed in seconds or milliseconds.
 */
#include "platform/plinth/exception.h"

#include "platform/plinth/stringUtil.h"

namespace Plinth {

SystemException::SystemException(int errorNumber, const std::string& message)
    : Exception(message + ": " + StringUtil::GetDetailedMessageFromAsioErrorCode(errorNumber)),
      errorNumber(errorNumber) {}

std::string TimeoutException::DescribeTimeout() const {
    constexpr int64_t kMicrosPerSecond = 1000000;
    constexpr int64_t kMicrosPerMilli = 1000;
    if (timeoutUs % kMicrosPerSecond == 0)
        return std::to_string(timeoutUs / kMicrosPerSecond) + " s";
    // Rounds up to the next millisecond: 1500001 µs gives "1501 ms", never less than was waited.
    return std::to_string((timeoutUs + kMicrosPerMilli - 1) / kMicrosPerMilli) + " ms";
}

}  // namespace Plinth
