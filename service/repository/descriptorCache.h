// A bounded cache of open descriptors, least recently used first out. A value is a handle that
// keeps its descriptor open while any copy of it lives (a shared pointer, a Ref): whoever found
// one goes on using it when the cache lets go of it meanwhile. Safe for use from many threads;
// no descriptor is closed while the cache's lock is held.
#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "service/repository/reusedDescriptors.h"

namespace Tessary {

template <typename Value>
class DescriptorCache final : public ReusedDescriptors {
  public:
    static constexpr size_t kDefaultCapacity = 256;

    explicit DescriptorCache(size_t capacity = kDefaultCapacity) : capacity(capacity) {
        Register();
    }
    ~DescriptorCache() override {
        Unregister();
        Clear();
    }

    // The value kept under `key`, now the most recently used; an empty value when none is.
    Value Find(std::string_view key) {
        std::lock_guard<std::mutex> guard(lock);
        auto found = entries.find(key);
        if (found == entries.end())
            return Value();
        order.splice(order.begin(), order, found->second);
        return found->second->value;
    }

    // Keeps `value` under `key` in place of any other, as the most recently used; the least
    // recently used beyond the capacity go.
    void Keep(std::string_view key, Value value) {
        Order dropped;
        std::lock_guard<std::mutex> guard(lock);
        if (capacity == 0)
            return;
        TakeOut(key, dropped);
        order.push_front({std::string(key), std::move(value)});
        entries.emplace(order.front().key, order.begin());
        CountHeld(1);
        while (order.size() > capacity)
            TakeOut(order.back().key, dropped);
    }

    // Lets go of `key`'s value, whatever it is.
    void Forget(std::string_view key) {
        Order dropped;
        std::lock_guard<std::mutex> guard(lock);
        TakeOut(key, dropped);
    }

    // Lets go of `key`'s value only when it is still `expected`: another may have kept a newer
    // one since `expected` was found.
    void Forget(std::string_view key, const Value& expected) {
        Order dropped;
        std::lock_guard<std::mutex> guard(lock);
        auto found = entries.find(key);
        if (found != entries.end() && found->second->value == expected)
            TakeOut(key, dropped);
    }

    void Clear() {
        Order dropped;
        std::lock_guard<std::mutex> guard(lock);
        CountHeld(-static_cast<int>(order.size()));
        entries.clear();
        dropped.swap(order);
    }

    size_t Size() const {
        std::lock_guard<std::mutex> guard(lock);
        return order.size();
    }

  private:
    struct Entry {
        std::string key;
        Value value;
    };
    using Order = std::list<Entry>;

    int Shrink(int count) override {
        Order dropped;
        std::lock_guard<std::mutex> guard(lock);
        int released = 0;
        for (; released < count && !order.empty(); ++released)
            TakeOut(order.back().key, dropped);
        return released;
    }

    // Moves `key`'s entry, if any, to `dropped`, which its caller empties after the lock.
    void TakeOut(std::string_view key, Order& dropped) {
        auto found = entries.find(key);
        if (found == entries.end())
            return;
        auto entry = found->second;
        entries.erase(found);
        dropped.splice(dropped.end(), order, entry);
        CountHeld(-1);
    }

    const size_t capacity;
    mutable std::mutex lock;
    Order order;  // most recently used first
    // Keys view the strings of `order`, whose nodes never move.
    std::unordered_map<std::string_view, typename Order::iterator> entries;
};

}  // namespace Tessary
