// The field record behind each id, shared by the container operations and the wire codec.
#pragma once

#include <cstdint>

#include "lib/dataMap/dataMap.h"

enum DataMapFieldType : uint32_t {
    kDataMapInt64 = 1,
    kDataMapString = 2,
    kDataMapInt64List = 3,
    kDataMapStringList = 4,
};

struct DataMapString {
    uint32_t length;
    char* bytes;
};

struct DataMapInt64List {
    uint32_t count;
    int64_t* values;  // null when count is 0
};

// strings has one more entry than there are strings, the last one null; the count is not
// stored anywhere else.
struct DataMapStringList {
    char** strings;
    uint32_t* lengths;  // null when there are no strings
};

// All payload memory is the map's and is released with free.
struct DataMapField {
    uint32_t type;
    union {
        int64_t value;
        DataMapString string;
        DataMapInt64List int64List;
        DataMapStringList stringList;
    };
};

uint32_t DataMapField_StringCount(const DataMapStringList& list);

void DataMapField_ReleasePayload(DataMapField& field);

// The stored field with that id, or null (also when the map has no table).
DataMapField* DataMap_FindField(const DataMap* map, uint32_t id);

// Stores a copy of the field record under a new id. On failure (DmOutOfMemory) the payload is
// not released: who owns it then depends on the caller.
int32_t DataMap_AddField(DataMap* map, uint32_t id, const DataMapField& field);
