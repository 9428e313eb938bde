/*
 * Keeps typed fields keyed by a 32-bit id in a hash table whose values are pointers to
 * heap-allocated DataMapField records. DataMap_Create must run first; until then, and after
 * DataMap_Destroy, the table is null, lookups find nothing and setters return DmInvalidArgument.
 * Both setters build a field and go through SetField, which either adds a new record or, when
 * replace is set, releases the old payload and overwrites the record in place. Both getters go
 * through FindTyped, which tells a missing id apart from one of another type.
 */
#include "lib/dataMap/dataMap.h"

#include <cstdlib>
#include <cstring>

#include "lib/dataMap/dataMapField.h"
#include "lib/hashMap/hashMap.h"

namespace {

// 32 slots: a request or a response fits without the table ever growing.
constexpr uint32_t kInitialEntries = 16;
constexpr uint32_t kLoadFactor = 2;

// The table stores the pointer's bytes in its value slot, and memcpy reads them back without
// relying on that slot's alignment.
DataMapField* StoredField(void* value) {
    DataMapField* field;
    std::memcpy(&field, value, sizeof field);
    return field;
}

// DataMap_Destroy runs this for every entry: it releases the field's payload, then frees the
// record that DataMap_AddField allocated.
void ReleaseField(const void* /*key*/, void* value, void* /*context*/) {
    DataMapField* field = StoredField(value);
    DataMapField_ReleasePayload(*field);
    std::free(field);
}

int32_t SetField(DataMap* map, uint32_t id, const DataMapField& content, bool replace) {
    if (map == nullptr || map->table == nullptr) {
        return DmInvalidArgument;
    }
    DataMapField* existing = DataMap_FindField(map, id);
    if (existing == nullptr) {
        return DataMap_AddField(map, id, content);
    }
    if (!replace) {
        return DmAlreadyExists;
    }
    // The record stays in the table and only its contents change, so pointers from earlier
    // DataMap_FindField calls see the new field.
    DataMapField_ReleasePayload(*existing);
    *existing = content;
    return DmSuccess;
}

// Common part of the getters: DmSuccess with the field when it exists with the wanted type.
int32_t FindTyped(const DataMap* map, uint32_t id, uint32_t type, const DataMapField*& field) {
    field = DataMap_FindField(map, id);
    if (field == nullptr) {
        return DmNotFound;
    }
    return field->type == type ? DmSuccess : DmTypeMismatch;
}

}  // namespace

DataMapField* DataMap_FindField(const DataMap* map, uint32_t id) {
    // map itself must not be null; only its table is checked.
    if (map->table == nullptr) {
        return nullptr;
    }
    void* value = HashMap_Lookup(map->table, &id);
    return value == nullptr ? nullptr : StoredField(value);
}

int32_t DataMap_AddField(DataMap* map, uint32_t id, const DataMapField& field) {
    auto* record = static_cast<DataMapField*>(std::malloc(sizeof(DataMapField)));
    if (record == nullptr) {
        return DmOutOfMemory;
    }
    *record = field;
    // The address of the pointer is passed, so the table copies the pointer value into a slot of
    // the size that DataMap_Create set.
    if (!HashMap_Insert(map->table, &id, &record)) {
        std::free(record);
        return DmOutOfMemory;
    }
    return DmSuccess;
}

int32_t DataMap_Create(DataMap* map) {
    if (map == nullptr) {
        return DmInvalidArgument;
    }
    map->table =
        HashMap_Alloc(kInitialEntries, kLoadFactor, sizeof(uint32_t), sizeof(DataMapField*));
    return map->table == nullptr ? DmOutOfMemory : DmSuccess;
}

int32_t DataMap_Destroy(DataMap* map) {
    if (map == nullptr) {
        return DmInvalidArgument;
    }
    if (map->table != nullptr) {
        HashMap_Iterate(map->table, ReleaseField, true, nullptr);
        HashMap_Destroy(map->table);
        // Reset so that a second Destroy returns DmSuccess without touching freed memory, and
        // later calls see an uncreated map.
        map->table = nullptr;
    }
    return DmSuccess;
}

int32_t DataMap_SetInt64(DataMap* map, uint32_t id, int64_t value, bool replace) {
    DataMapField content{};
    content.type = kDataMapInt64;
    content.value = value;
    return SetField(map, id, content, replace);
}

int32_t DataMap_SetString(DataMap* map, uint32_t id, char* bytes, int32_t length, bool replace) {
    if (map == nullptr || bytes == nullptr || length < -1) {
        return DmInvalidArgument;
    }
    // Example: length 5 keeps size 5; length -1 is replaced below by strlen(bytes).
    uint32_t size = static_cast<uint32_t>(length);
    if (length == -1) {
        size_t measured = std::strlen(bytes);
        // Keeps a measured length within what a non-negative int32_t length could state.
        if (measured > INT32_MAX) {
            return DmInvalidArgument;
        }
        size = static_cast<uint32_t>(measured);
    }
    DataMapField content{};
    content.type = kDataMapString;
    // The map keeps the caller's pointer; no copy of the bytes is made here.
    content.string = {size, bytes};
    return SetField(map, id, content, replace);
}

int32_t DataMap_GetInt64(const DataMap* map, uint32_t id, int64_t* value) {
    if (map == nullptr || value == nullptr) {
        return DmInvalidArgument;
    }
    const DataMapField* field;
    int32_t result = FindTyped(map, id, kDataMapInt64, field);
    // value is written only on success; DmNotFound and DmTypeMismatch leave it unchanged.
    if (result == DmSuccess) {
        *value = field->value;
    }
    return result;
}

int32_t DataMap_GetString(const DataMap* map, uint32_t id, const char** bytes, uint32_t* length) {
    if (map == nullptr || bytes == nullptr || length == nullptr) {
        return DmInvalidArgument;
    }
    const DataMapField* field;
    int32_t result = FindTyped(map, id, kDataMapString, field);
    if (result == DmSuccess) {
        *bytes = field->string.bytes;
        *length = field->string.length;
    }
    return result;
}
