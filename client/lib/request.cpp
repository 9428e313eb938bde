/*
 * Builds the request as a DataMap holding the fetch command and whichever of the resource and rule
 * strings are non-empty, then serializes it, turning every DataMap failure into an exception.
 */
#include "client/lib/request.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>

#include "lib/dataMap/dataMapHolder.h"

namespace Tessary::Client {
namespace {

// Anything other than success here means the map could not take the field, which for a map
// of four fields only happens when memory runs out.
void Require(int32_t result) {
    if (result != DmSuccess) {
        throw std::bad_alloc();
    }
}

void SetOptionalString(DataMapHolder& map, uint32_t id, const std::string& value) {
    if (value.empty()) {
        return;
    }
    // SetString takes an int32 length, so a longer string could not be described to it.
    if (value.size() > INT32_MAX) {
        throw std::length_error("request field too long for a DataMap string");
    }
    char* bytes = static_cast<char*>(std::malloc(value.size()));
    if (bytes == nullptr) {
        throw std::bad_alloc();
    }
    std::memcpy(bytes, value.data(), value.size());
    int32_t result = map.SetString(id, bytes, static_cast<int32_t>(value.size()));
    // When the map refuses the field, the copy is freed before Require throws.
    if (result != DmSuccess) {
        std::free(bytes);
    }
    Require(result);
}

}  // namespace

std::string EncodeFetchRequest(const FetchRequest& request) {
    DataMapHolder map;
    Require(map.InitResult());
    Require(map.SetInt64(kFieldCommand, kCommandFetch));
    SetOptionalString(map, kFieldResource, request.resource);
    SetOptionalString(map, kFieldGrantRules, request.grantRules);
    SetOptionalString(map, kFieldDenyRules, request.denyRules);

    char* buffer = nullptr;
    uint32_t length = 0;
    int32_t result = map.Serialize(buffer, length);
    // DmTooLarge is checked before Require, so an oversized request reports length_error rather
    // than bad_alloc.
    if (result == DmTooLarge) {
        throw std::length_error("fetch request too large to encode");
    }
    Require(result);
    // The serialized buffer is released with std::free at scope exit, after the returned string
    // has copied it.
    std::unique_ptr<char, decltype(&std::free)> owned(buffer, &std::free);
    return std::string(buffer, length);
}

}  // namespace Tessary::Client
