#include "service/repository/reusedDescriptors.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace Tessary {
namespace {

std::atomic<int> held{0};

// The caches alive now. Its lock is taken before any cache's own, never the other way round.
struct Registry {
    std::mutex lock;
    std::vector<ReusedDescriptors*> caches;
};

Registry& GetRegistry() {
    // Never destroyed: caches may outlive the static objects of the program at exit.
    static auto* registry = new Registry;
    return *registry;
}

}  // namespace

int ReusedDescriptors::Held() noexcept {
    return held.load(std::memory_order_relaxed);
}

int ReusedDescriptors::Release(int count) {
    Registry& registry = GetRegistry();
    std::lock_guard<std::mutex> guard(registry.lock);
    int released = 0;
    for (ReusedDescriptors* cache : registry.caches) {
        if (released >= count)
            break;
        released += cache->Shrink(count - released);
    }
    return released;
}

void ReusedDescriptors::Register() {
    Registry& registry = GetRegistry();
    std::lock_guard<std::mutex> guard(registry.lock);
    registry.caches.push_back(this);
}

void ReusedDescriptors::Unregister() noexcept {
    Registry& registry = GetRegistry();
    std::lock_guard<std::mutex> guard(registry.lock);
    std::erase(registry.caches, this);
}

void ReusedDescriptors::CountHeld(int change) noexcept {
    held.fetch_add(change, std::memory_order_relaxed);
}

}  // namespace Tessary
