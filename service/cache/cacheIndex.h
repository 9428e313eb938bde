// The content cache's list of copy names, most recently used first, found by name in constant
// time. A hundred thousand copies must cost little more than their names: each entry is one
// allocation holding its list and hash links and the name's bytes, and the table holds one
// pointer per entry.
//
// Threads: none of its own locking. The cache calls it under the cache's lock; a scan builds
// one on its own thread before swapping it in under that lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Tessary {

class CacheIndex {
    struct Entry;
    struct EntryDeleter {
        void operator()(Entry* entry) const noexcept;
    };

  public:
    // A name not yet listed, made before its place in the order is known (the start-up scan
    // sorts them first).
    using Detached = std::unique_ptr<Entry, EntryDeleter>;
    static Detached Detach(std::string_view name);
    static std::string_view NameOf(const Detached& entry);

    CacheIndex() = default;
    ~CacheIndex();
    CacheIndex(const CacheIndex&) = delete;
    CacheIndex& operator=(const CacheIndex&) = delete;

    bool Contains(std::string_view name) const { return Find(name) != nullptr; }
    size_t Size() const { return size; }
    bool Empty() const { return size == 0; }

    // The name must not be listed yet.
    void PushFront(std::string_view name);
    void PushBack(Detached entry);
    // False when the name is not listed.
    bool MoveToFront(std::string_view name);
    bool Remove(std::string_view name);
    // The least recently used name; the index must not be empty.
    std::string_view Back() const;
    void Clear();
    // Exchanges the whole lists, in constant time.
    void Swap(CacheIndex& other) noexcept;

    // Most recently used first.
    std::vector<std::string> Names() const;

  private:
    Entry* Find(std::string_view name) const;
    void Link(Entry* entry, bool atFront);
    void Unlink(Entry* entry);
    void Insert(Entry* entry);
    void Erase(Entry* entry);
    void Grow();
    size_t BucketOf(uint32_t hash) const { return hash & (buckets.size() - 1); }

    std::vector<Entry*> buckets;
    Entry* newest = nullptr;
    Entry* oldest = nullptr;
    size_t size = 0;
};

}  // namespace Tessary
