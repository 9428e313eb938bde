/*
 * Keeps cache names in a doubly linked recency list threaded through the same entries as a chained
 * hash table. Each entry is one allocation with the name's bytes placed after the struct. Link and
 * Unlink handle the list, and Insert and Erase handle the table. The public methods pair them:
 * they add to both, move within the list only, or take the entry out of both before freeing it.
 */
#include "service/cache/cacheIndex.h"

#include <cstring>
#include <functional>
#include <new>
#include <utility>

namespace Tessary {
namespace {

// This is a power of two, and doubling keeps every table size one, as BucketOf's mask needs.
constexpr size_t kMinimumBuckets = 16;

uint32_t HashOf(std::string_view name) {
    return static_cast<uint32_t>(std::hash<std::string_view>{}(name));
}

}  // namespace

// The name's bytes follow the entry in the same allocation.
struct CacheIndex::Entry {
    Entry* newer = nullptr;
    Entry* older = nullptr;
    Entry* chained = nullptr;  // the next entry of the same bucket
    uint32_t hash = 0;
    // The length counts the name bytes that follow. The hash is stored so lookups can compare it
    // and Grow can rehash without reading the name again.
    uint32_t length = 0;

    std::string_view Name() const { return {reinterpret_cast<const char*>(this + 1), length}; }
};

void CacheIndex::EntryDeleter::operator()(Entry* entry) const noexcept {
    // The entry was built by placement new on raw operator new storage, so it is destroyed and
    // freed as two separate steps.
    entry->~Entry();
    ::operator delete(entry);
}

CacheIndex::Detached CacheIndex::Detach(std::string_view name) {
    void* storage = ::operator new(sizeof(Entry) + name.size());
    Detached entry(::new (storage) Entry{});
    entry->hash = HashOf(name);
    entry->length = static_cast<uint32_t>(name.size());
    // entry.get() + 1 is the first byte past the struct, where Name() reads the bytes back.
    std::memcpy(entry.get() + 1, name.data(), name.size());
    return entry;
}

std::string_view CacheIndex::NameOf(const Detached& entry) {
    return entry->Name();
}

CacheIndex::~CacheIndex() {
    Clear();
}

void CacheIndex::PushFront(std::string_view name) {
    Entry* entry = Detach(name).release();
    Insert(entry);
    Link(entry, true);
}

void CacheIndex::PushBack(Detached detached) {
    Entry* entry = detached.release();
    Insert(entry);
    Link(entry, false);
}

bool CacheIndex::MoveToFront(std::string_view name) {
    Entry* entry = Find(name);
    if (entry == nullptr)
        return false;
    Unlink(entry);
    Link(entry, true);
    return true;
}

bool CacheIndex::Remove(std::string_view name) {
    Entry* entry = Find(name);
    if (entry == nullptr)
        return false;
    Unlink(entry);
    Erase(entry);
    // Unlink and Erase come first, so no list or chain still points at the freed entry.
    EntryDeleter{}(entry);
    return true;
}

std::string_view CacheIndex::Back() const {
    return oldest->Name();
}

void CacheIndex::Clear() {
    for (Entry* entry = newest; entry != nullptr;)
        EntryDeleter{}(std::exchange(entry, entry->older));
    newest = oldest = nullptr;
    size = 0;
    // The table goes too: a cache that was large once does not keep its table when emptied.
    std::vector<Entry*>().swap(buckets);
}

void CacheIndex::Swap(CacheIndex& other) noexcept {
    buckets.swap(other.buckets);
    std::swap(newest, other.newest);
    std::swap(oldest, other.oldest);
    std::swap(size, other.size);
}

std::vector<std::string> CacheIndex::Names() const {
    std::vector<std::string> names;
    names.reserve(size);
    for (const Entry* entry = newest; entry != nullptr; entry = entry->older)
        names.emplace_back(entry->Name());
    return names;
}

CacheIndex::Entry* CacheIndex::Find(std::string_view name) const {
    // With no table, BucketOf would mask with zero minus one, so lookups stop here.
    if (buckets.empty())
        return nullptr;
    uint32_t hash = HashOf(name);
    for (Entry* entry = buckets[BucketOf(hash)]; entry != nullptr; entry = entry->chained) {
        if (entry->hash == hash && entry->Name() == name)
            return entry;
    }
    return nullptr;
}

void CacheIndex::Link(Entry* entry, bool atFront) {
    if (atFront) {
        entry->newer = nullptr;
        entry->older = newest;
        (newest != nullptr ? newest->newer : oldest) = entry;
        newest = entry;
    } else {
        entry->older = nullptr;
        entry->newer = oldest;
        (oldest != nullptr ? oldest->older : newest) = entry;
        oldest = entry;
    }
}

void CacheIndex::Unlink(Entry* entry) {
    (entry->newer != nullptr ? entry->newer->older : newest) = entry->older;
    (entry->older != nullptr ? entry->older->newer : oldest) = entry->newer;
    entry->newer = entry->older = nullptr;
}

void CacheIndex::Insert(Entry* entry) {
    // Growing when size reaches the bucket count keeps at most one entry per bucket on average;
    // the 17th insert grows 16 buckets to 32.
    if (size >= buckets.size())
        Grow();
    Entry*& head = buckets[BucketOf(entry->hash)];
    entry->chained = head;
    head = entry;
    ++size;
}

void CacheIndex::Erase(Entry* entry) {
    Entry** link = &buckets[BucketOf(entry->hash)];
    // The loop walks links rather than entries, so a bucket head and a chained field are updated
    // the same way.
    while (*link != entry)
        link = &(*link)->chained;
    *link = entry->chained;
    --size;
}

// One bucket per entry at most: chains stay short and the table costs a pointer per entry.
void CacheIndex::Grow() {
    std::vector<Entry*> grown(buckets.empty() ? kMinimumBuckets : buckets.size() * 2, nullptr);
    // After the swap, grown holds the old table; its entries are relinked into the new buckets,
    // and the old table is freed when grown goes out of scope.
    buckets.swap(grown);
    for (Entry* head : grown) {
        while (head != nullptr) {
            Entry* entry = std::exchange(head, head->chained);
            Entry*& bucket = buckets[BucketOf(entry->hash)];
            entry->chained = bucket;
            bucket = entry;
        }
    }
}

}  // namespace Tessary
