// Failures of the request pipeline that carry an error number for the client.
#pragma once

#include <string>

#include "lib/protocol/protocol.h"
#include "platform/plinth/exception.h"

namespace Tessary {

// The error numbers these exceptions carry, under the service's own names.
using enum Protocol::ErrorNumber;

// A failure on the service's side: answered at once (error numbers up to 2) or dropped.
class TsException : public Plinth::SystemException {
  public:
    TsException(int errorNumber, const std::string& message)
        : Plinth::SystemException(errorNumber, message) {}
    ~TsException() override = default;
};

// A failure caused by what the client asked for: answered only after a delay.
class TsClientException : public TsException {
  public:
    TsClientException(int errorNumber, const std::string& message)
        : TsException(errorNumber, message) {}
    ~TsClientException() override = default;
};

}  // namespace Tessary
