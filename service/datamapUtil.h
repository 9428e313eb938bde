// Reading the request fields and writing the response fields of the fetch protocol. Each helper
// logs its failure through the "DatamapUtil" logger and returns false.
#pragma once

#include <cstdint>
#include <string>

#include "lib/dataMap/dataMapHolder.h"

namespace Tessary {

enum RequestField : uint32_t {
    kFieldCommand = 1,
    kFieldResource = 2,
    kFieldGrantRules = 103,
    kFieldDenyRules = 104,
};

enum ResponseField : uint32_t {
    kFieldErrorCode = 1,
    kFieldContentSize = 2,
    kFieldErrorMessage = 105,
};

constexpr uint32_t kCommandFetch = 1;

// Error numbers a response can carry.
enum ErrorNumber : uint32_t {
    kErrorNone = 0,
    kErrorAccessDenied = 1,
    kErrorNotFound = 2,
    kErrorServiceSide = 5,
    kErrorTooBig = 52,
};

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
