// Typed key/value container that requests and responses travel in: 32-bit field ids mapping to
// an int64, a string, an int64 list or a string list. Operations report failure through the
// result codes below and never log or throw. Lists exist only in parsed maps.
//
// Encoding (every word a big-endian 32-bit value): a word with the number of bytes that follow,
// then the fields back to back, each a type word, an id word and the payload:
//   1 int64        low 32 bits, then high 32 bits
//   2 string       length, then exactly that many bytes (no terminator, no padding)
//   3 int64 list   count, then each value as for type 1
//   4 string list  count, then each string as for type 2
// Fields are written in the order of their hash-table slots; a reader accepts any order.
#pragma once

#include <cstdint>

struct HashMap;

// table is null before creation, after destruction and after a failed parse.
struct DataMap {
    HashMap* table;
};

enum DataMapResult : int32_t {
    DmSuccess = 0,
    DmNotFound = 1,
    DmAlreadyExists = 2,  // the id is present and replacing was not allowed
    DmDuplicateId = 3,    // an encoded buffer names the same id twice
    DmOutOfMemory = 4,    // an allocation failed or the table could not take the field
    DmTypeMismatch = 5,
    DmInvalidArgument = 6,
    DmUnknownType = 7,
    DmTruncated = 8,  // the buffer ends inside a field
    DmTooLarge = 10,  // the encoded size does not fit in 32 bits
    DmBadLength = 11  // a length or count in the buffer is out of range
};

int32_t DataMap_Create(DataMap* map);

// Releases every field and the table. A map without a table gives DmSuccess, so destroying
// twice is harmless.
int32_t DataMap_Destroy(DataMap* map);

// With replace, an existing field of any type becomes the new one; without, an existing id
// gives DmAlreadyExists and the field is left as it was. A map without a table (destroyed or
// failed to parse) gives DmInvalidArgument.
int32_t DataMap_SetInt64(DataMap* map, uint32_t id, int64_t value, bool replace);

// bytes must come from malloc: on success the map owns them and frees them when the field is
// replaced or the map destroyed; on any other result the caller keeps them. A length of -1
// means strlen(bytes). A zero-length string is stored and encoded, but no parser accepts it.
int32_t DataMap_SetString(DataMap* map, uint32_t id, char* bytes, int32_t length, bool replace);

int32_t DataMap_GetInt64(const DataMap* map, uint32_t id, int64_t* value);

// bytes are the map's own, not terminated, valid until the field is replaced or the map
// destroyed.
int32_t DataMap_GetString(const DataMap* map, uint32_t id, const char** bytes, uint32_t* length);

// On success *buffer (from malloc, the caller frees it) holds the whole encoding including the
// leading length word. On failure *buffer is null and *length 0.
int32_t DataMap_Serialize(const DataMap* map, char** buffer, uint32_t* length);

// bytes are the encoding after the leading length word. Creates the map; on failure nothing
// of it is left (table null) and the first problem found is returned.
int32_t DataMap_Deserialize(const char* bytes, uint32_t length, DataMap* map);
