/*
 * Ties one DataMap to the holder's lifetime: each constructor creates or parses the map and keeps
 * that result for InitResult, the destructor destroys it, and every other member passes its
 * arguments straight to the DataMap function of the same name.
 */
#include "lib/dataMap/dataMapHolder.h"

DataMapHolder::DataMapHolder() {
    initResult = DataMap_Create(&map);
}

DataMapHolder::DataMapHolder(const char* bytes, uint32_t length) {
    initResult = DataMap_Deserialize(bytes, length, &map);
}

DataMapHolder::~DataMapHolder() {
    // Runs also when creating or parsing failed: the table is then null, and DataMap_Destroy
    // returns DmSuccess for such a map, so this is harmless.
    DataMap_Destroy(&map);
}

int32_t DataMapHolder::SetInt64(uint32_t id, int64_t value, bool replace) {
    return DataMap_SetInt64(&map, id, value, replace);
}

int32_t DataMapHolder::SetString(uint32_t id, char* bytes, int32_t length, bool replace) {
    return DataMap_SetString(&map, id, bytes, length, replace);
}

int32_t DataMapHolder::GetInt64(uint32_t id, int64_t& value) const {
    return DataMap_GetInt64(&map, id, &value);
}

int32_t DataMapHolder::GetString(uint32_t id, const char*& bytes, uint32_t& length) const {
    return DataMap_GetString(&map, id, &bytes, &length);
}

int32_t DataMapHolder::Serialize(char*& buffer, uint32_t& length) const {
    return DataMap_Serialize(&map, &buffer, &length);
}
