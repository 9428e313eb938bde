// Reading the request fields and writing the response fields of the fetch protocol. Each helper
// logs its failure through the "DatamapUtil" logger and returns false.
#pragma once

#include <cstdint>
#include <string>

#include "lib/dataMap/dataMapHolder.h"
#include "lib/protocol/protocol.h"

namespace Tessary {

// The protocol's field ids and command under the service's own names.
using enum Protocol::RequestField;
using enum Protocol::ResponseField;
using Protocol::kCommandFetch;

namespace DatamapUtil {

// The low 32 bits of the command field.
bool GetCommand(const DataMapHolder& map, uint32_t& command);
bool GetPath(const DataMapHolder& map, std::string& path);
// An absent rule field reads as empty.
bool GetGrantRules(const DataMapHolder& map, std::string& rules);
bool GetDenyRules(const DataMapHolder& map, std::string& rules);
bool SetErrorCode(DataMapHolder& map, int32_t code);
bool SetErrorMessage(DataMapHolder& map, const std::string& message);
bool SetContentSize(DataMapHolder& map, uint64_t size);

}  // namespace DatamapUtil
}  // namespace Tessary
