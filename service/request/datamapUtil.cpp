/*
 * Wraps the data map's typed getters and setters for the fetch protocol's fields. Each helper
 * checks the result code, logs any failure with that code through one static logger, and returns a
 * bool. Reads of client fields log at info level, and writes of response fields log at error
 * level. The string reads share one helper that can treat an absent field as empty.
 */
#include "service/request/datamapUtil.h"

#include <cstdlib>
#include <cstring>

#include "platform/plinth/log.h"

namespace Tessary::DatamapUtil {
namespace {

using Plinth::Service::kLogError;
using Plinth::Service::kLogInfo;
using Plinth::Service::LogInternal;

Plinth::Service::StaticLogger logger("DatamapUtil");

// With optional set, a missing field clears value and succeeds. Any other non-success code is
// logged through failureFormat, which takes the code as %1, and fails with value left untouched.
bool GetStringField(const DataMapHolder& map, uint32_t id, std::string& value, bool optional,
                    const char* failureFormat) {
    const char* bytes = nullptr;
    uint32_t length = 0;
    int32_t result = map.GetString(id, bytes, length);
    if (result == DmNotFound && optional) {
        value.clear();
        return true;
    }
    if (result != DmSuccess) {
        // Only a client's request is read here: its mistake, which the access log records.
        LogInternal(*logger, kLogInfo, failureFormat, result);
        return false;
    }
    // value gets its own copy of exactly length bytes, so no terminator is needed.
    value.assign(bytes, length);
    return true;
}

}  // namespace

bool GetCommand(const DataMapHolder& map, uint32_t& command) {
    int64_t value = 0;
    int32_t result = map.GetInt64(kFieldCommand, value);
    if (result != DmSuccess) {
        LogInternal(*logger, kLogInfo, "Failed to get command from datamap: %1", result);
        return false;
    }
    // Only the low 32 bits are kept: a stored 0x1'0000'0001 reads as command 1.
    command = static_cast<uint32_t>(value);
    return true;
}

bool GetPath(const DataMapHolder& map, std::string& path) {
    return GetStringField(map, kFieldResource, path, false, "Failed to get path from datamap: %1");
}

bool GetGrantRules(const DataMapHolder& map, std::string& rules) {
    return GetStringField(map, kFieldGrantRules, rules, true,
                          "Failed to get grant rules from datamap: %1");
}

bool GetDenyRules(const DataMapHolder& map, std::string& rules) {
    return GetStringField(map, kFieldDenyRules, rules, true,
                          "Failed to get deny rules from datamap: %1");
}

bool SetErrorCode(DataMapHolder& map, int32_t code) {
    int32_t result = map.SetInt64(kFieldErrorCode, code, true);
    if (result != DmSuccess) {
        LogInternal(*logger, kLogError, "Failed to set error code in datamap: %1", result);
        return false;
    }
    return true;
}

bool SetErrorMessage(DataMapHolder& map, const std::string& message) {
    // The map is handed a NUL-terminated heap copy, which is freed here only when SetString
    // reports failure. If malloc fails, the result stays DmOutOfMemory and free receives a null
    // pointer, which does nothing.
    char* copy = static_cast<char*>(std::malloc(message.size() + 1));
    int32_t result = DmOutOfMemory;
    if (copy != nullptr) {
        std::memcpy(copy, message.data(), message.size());
        copy[message.size()] = '\0';
        result =
            map.SetString(kFieldErrorMessage, copy, static_cast<int32_t>(message.size()), true);
    }
    if (result != DmSuccess) {
        std::free(copy);
        LogInternal(*logger, kLogError, "Failed to set error message in datamap: %1", result);
        return false;
    }
    return true;
}

bool SetContentSize(DataMapHolder& map, uint64_t size) {
    int32_t result = map.SetInt64(kFieldContentSize, static_cast<int64_t>(size), true);
    if (result != DmSuccess) {
        LogInternal(*logger, kLogError, "Failed to set content size in datamap: %1", result);
        return false;
    }
    return true;
}

}  // namespace Tessary::DatamapUtil
