// Owner of one DataMap: the map lives exactly as long as the holder, and every operation
// forwards to the DataMap function of the same name, result code unchanged.
#pragma once

#include <cstdint>

#include "lib/dataMap/dataMap.h"

class DataMapHolder {
  public:
    DataMapHolder();
    // Parses the encoding after the leading length word. Bytes that do not parse leave a map
    // that answers every get with DmNotFound; InitResult tells why.
    DataMapHolder(const char* bytes, uint32_t length);
    ~DataMapHolder();

    DataMapHolder(const DataMapHolder&) = delete;
    DataMapHolder& operator=(const DataMapHolder&) = delete;

    // What creating or parsing the map returned.
    int32_t InitResult() const { return initResult; }

    int32_t SetInt64(uint32_t id, int64_t value, bool replace = true);
    // On success the map owns bytes (from malloc); otherwise the caller still does.
    int32_t SetString(uint32_t id, char* bytes, int32_t length, bool replace = true);
    int32_t GetInt64(uint32_t id, int64_t& value) const;
    // bytes are borrowed from the map and not terminated.
    int32_t GetString(uint32_t id, const char*& bytes, uint32_t& length) const;
    // buffer comes from malloc; the caller frees it.
    int32_t Serialize(char*& buffer, uint32_t& length) const;

  private:
    DataMap map{};
    int32_t initResult;
};
