#include "platform/plinth/exception.h"

#include "platform/plinth/stringUtil.h"

namespace Plinth {

SystemException::SystemException(int errorNumber, const std::string& message)
    : Exception(message + ": " + StringUtil::GetDetailedMessageFromAsioErrorCode(errorNumber)),
      errorNumber(errorNumber) {}

}  // namespace Plinth
