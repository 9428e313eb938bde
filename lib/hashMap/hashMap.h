// Open-addressing hash map with fixed-size keys and values, copied into the slots by value.
// Slots are probed linearly; the table doubles when it reaches its load factor. There is no
// removal: slots are emptied only by an iteration that clears the whole table.
#pragma once

#include <cstdint>

struct HashMap {
    uint8_t* entries;  // capacity slots of slotSize bytes each
    uint32_t capacity;
    uint32_t count;
    uint32_t loadFactor;
    uint32_t keySize;
    uint32_t valueSize;
    // A slot is: state (0 empty, 1 in use), hash of the key, key bytes, value bytes, with key
    // and value each padded to a multiple of 4.
    uint32_t slotSize;
    uint32_t keyOffset;
    uint32_t valueOffset;
};

using HashMapIterateCallback = void (*)(const void* key, void* value, void* context);

// Capacity is initialEntries * loadFactor, all slots empty. Returns null when an allocation
// fails or when that capacity is zero or does not fit in 32 bits.
HashMap* HashMap_Alloc(uint32_t initialEntries, uint32_t loadFactor, uint32_t keySize,
                       uint32_t valueSize);

// The value bytes stored for the key, or null when the key is absent.
void* HashMap_Lookup(HashMap* map, const void* key);

// Copies valueSize bytes from value into the key's slot, adding the key when absent. Returns
// false when no free slot could be found. Stops the process when the table is at its largest
// possible size and full.
bool HashMap_Insert(HashMap* map, const void* key, const void* value);

// Calls the callback for every slot in use, in slot order. With clear, the table is left empty.
void HashMap_Iterate(HashMap* map, HashMapIterateCallback callback, bool clear, void* context);

void HashMap_Destroy(HashMap* map);
