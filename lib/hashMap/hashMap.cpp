#include "lib/hashMap/hashMap.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t kSlotEmpty = 0;
constexpr uint32_t kSlotInUse = 1;
constexpr uint32_t kStateOffset = 0;
constexpr uint32_t kHashOffset = 4;
constexpr uint32_t kSlotHeaderSize = 8;
constexpr uint64_t kMaxCapacity = UINT32_MAX;

uint64_t RoundUpTo4(uint64_t size) {
    return (size + 3) & ~uint64_t{3};
}

// The slots a table starts with, in its own block; a table that grew has its slots elsewhere.
uint8_t* FirstEntries(HashMap* map) {
    return reinterpret_cast<uint8_t*>(map + 1);
}

void FreeEntries(HashMap* map, uint8_t* entries) {
    if (entries != FirstEntries(map))
        std::free(entries);
}

// Slots are packed with 4-byte granularity, so nothing in them is assumed to be aligned beyond
// that; every access goes through memcpy.
uint32_t LoadWord(const uint8_t* at) {
    uint32_t word;
    std::memcpy(&word, at, sizeof word);
    return word;
}

void StoreWord(uint8_t* at, uint32_t word) {
    std::memcpy(at, &word, sizeof word);
}

uint32_t HashKey(const void* key, uint32_t size) {
    const auto* bytes = static_cast<const uint8_t*>(key);
    uint32_t hash = 5381;
    for (uint32_t i = 0; i < size; ++i) {
        hash = hash * 33 + bytes[i];
    }
    return hash;
}

uint8_t* SlotAt(const HashMap* map, uint32_t index) {
    return map->entries + static_cast<size_t>(index) * map->slotSize;
}

bool IsInUse(const uint8_t* slot) {
    return LoadWord(slot + kStateOffset) == kSlotInUse;
}

// Where a probe for a key ended: its slot when present, else the empty slot that would take it.
// Both are null when every slot holds another key.
struct Probe {
    uint8_t* match = nullptr;
    uint8_t* vacancy = nullptr;
};

Probe FindSlot(const HashMap* map, const void* key, uint32_t hash) {
    uint32_t index = hash % map->capacity;
    for (uint64_t visited = 0; visited < map->capacity; ++visited) {
        uint8_t* slot = SlotAt(map, index);
        if (!IsInUse(slot)) {
            return {nullptr, slot};
        }
        if (LoadWord(slot + kHashOffset) == hash &&
            std::memcmp(slot + map->keyOffset, key, map->keySize) == 0) {
            return {slot, nullptr};
        }
        index = (index + 1 == map->capacity) ? 0 : index + 1;
    }
    return {};
}

void FillSlot(HashMap* map, uint8_t* slot, uint32_t hash, const void* key, const void* value) {
    StoreWord(slot + kStateOffset, kSlotInUse);
    StoreWord(slot + kHashOffset, hash);
    std::memcpy(slot + map->keyOffset, key, map->keySize);
    std::memcpy(slot + map->valueOffset, value, map->valueSize);
    ++map->count;
}

[[noreturn]] void RunOutOfRoom() {
    std::fputs("Ran out of room in the hashtable\n", stderr);
    std::fflush(stderr);
    std::abort();
}

// Without memory for a larger array the table keeps its current one; the caller then finds
// out from the probe whether a slot is still free.
void Grow(HashMap* map) {
    uint32_t newCapacity =
        static_cast<uint32_t>(std::min(uint64_t{map->capacity} * 2, kMaxCapacity));
    auto* newEntries = static_cast<uint8_t*>(std::calloc(newCapacity, map->slotSize));
    if (newEntries == nullptr) {
        return;
    }
    uint8_t* oldEntries = map->entries;
    uint32_t oldCapacity = map->capacity;
    map->entries = newEntries;
    map->capacity = newCapacity;
    map->count = 0;
    for (uint32_t i = 0; i < oldCapacity; ++i) {
        const uint8_t* old = oldEntries + static_cast<size_t>(i) * map->slotSize;
        if (IsInUse(old)) {
            uint32_t hash = LoadWord(old + kHashOffset);
            const uint8_t* key = old + map->keyOffset;
            FillSlot(map, FindSlot(map, key, hash).vacancy, hash, key, old + map->valueOffset);
        }
    }
    FreeEntries(map, oldEntries);
}

}  // namespace

HashMap* HashMap_Alloc(uint32_t initialEntries, uint32_t loadFactor, uint32_t keySize,
                       uint32_t valueSize) {
    uint64_t capacity = uint64_t{initialEntries} * loadFactor;
    uint64_t keyPadded = RoundUpTo4(keySize);
    uint64_t slotSize = kSlotHeaderSize + keyPadded + RoundUpTo4(valueSize);
    if (capacity == 0 || capacity > kMaxCapacity || slotSize > UINT32_MAX) {
        return nullptr;
    }
    // The first slots share the table's block: one allocation per table, and one that the
    // thread's cache of free blocks serves, where calloc would pass it by. Each factor of the
    // size is below 2^32.
    uint64_t slotBytes = capacity * slotSize;
    auto* map = static_cast<HashMap*>(std::malloc(sizeof(HashMap) + slotBytes));
    if (map == nullptr) {
        return nullptr;
    }
    map->entries = FirstEntries(map);
    std::memset(map->entries, 0, slotBytes);
    map->capacity = static_cast<uint32_t>(capacity);
    map->count = 0;
    map->loadFactor = loadFactor;
    map->keySize = keySize;
    map->valueSize = valueSize;
    map->slotSize = static_cast<uint32_t>(slotSize);
    map->keyOffset = kSlotHeaderSize;
    map->valueOffset = static_cast<uint32_t>(kSlotHeaderSize + keyPadded);
    return map;
}

void* HashMap_Lookup(HashMap* map, const void* key) {
    uint8_t* slot = FindSlot(map, key, HashKey(key, map->keySize)).match;
    return slot == nullptr ? nullptr : slot + map->valueOffset;
}

bool HashMap_Insert(HashMap* map, const void* key, const void* value) {
    uint32_t hash = HashKey(key, map->keySize);
    Probe probe = FindSlot(map, key, hash);
    if (probe.match != nullptr) {
        std::memcpy(probe.match + map->valueOffset, value, map->valueSize);
        return true;
    }
    if (uint64_t{map->count} * map->loadFactor >= map->capacity) {
        if (map->capacity == kMaxCapacity && map->count == map->capacity) {
            RunOutOfRoom();
        }
        Grow(map);
        probe = FindSlot(map, key, hash);
    }
    if (probe.vacancy == nullptr) {
        return false;
    }
    FillSlot(map, probe.vacancy, hash, key, value);
    return true;
}

void HashMap_Iterate(HashMap* map, HashMapIterateCallback callback, bool clear, void* context) {
    // The slots after the last one in use are empty already: the walk ends there.
    uint32_t unvisited = map->count;
    for (uint32_t i = 0; unvisited > 0 && i < map->capacity; ++i) {
        uint8_t* slot = SlotAt(map, i);
        if (!IsInUse(slot)) {
            continue;
        }
        --unvisited;
        callback(slot + map->keyOffset, slot + map->valueOffset, context);
        if (clear) {
            StoreWord(slot + kStateOffset, kSlotEmpty);
            --map->count;
        }
    }
}

void HashMap_Destroy(HashMap* map) {
    if (map == nullptr) {
        return;
    }
    FreeEntries(map, map->entries);
    std::free(map);
}
