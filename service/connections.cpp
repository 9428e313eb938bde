#include "service/connections.h"

#include <array>
#include <mutex>
#include <unordered_map>

#include "platform/plinth/threadPool.h"

namespace Tessary::Connections {
namespace {

enum class Waits { kRequest, kAnswer, kDelay };

// The registry holds a reference to each stream, so that a stream it names is never another
// one at the same address. A stream that only the registry still holds has been released by
// everything that served it: its connection is over. Such entries are pruned as the registry
// grows, so it stays within a small multiple of the connections actually open.
class Registry {
  public:
    void Add(Plinth::System::Stream& stream) {
        std::lock_guard<std::mutex> guard(lock);
        if (entries.size() >= pruneAt) {
            PruneReleased();
            pruneAt = 2 * entries.size() + kMinimumPruneSize;
        }
        // Accepted as the listener stopped: served like an answer under way.
        entries.emplace(&stream, Entry{Plinth::Ref<Plinth::System::Stream>(&stream),
                                       stopping ? Waits::kAnswer : Waits::kRequest});
    }

    // False when the stream is not here: registered elsewhere, or closed by the stop.
    bool Set(Plinth::System::Stream& stream, Waits waits) {
        std::lock_guard<std::mutex> guard(lock);
        auto found = entries.find(&stream);
        if (found == entries.end())
            return false;
        found->second.waits = waits;
        if (stopping && waits == Waits::kDelay)
            CloseEntry(found);
        return true;
    }

    StopCounts BeginStop() {
        std::lock_guard<std::mutex> guard(lock);
        PruneReleased();
        stopping = true;
        StopCounts counts;
        for (auto entry = entries.begin(); entry != entries.end();) {
            if (entry->second.waits == Waits::kDelay) {
                ++counts.closed;
                entry = CloseEntry(entry);
                continue;
            }
            ++(entry->second.waits == Waits::kAnswer ? counts.underWay : counts.awaitingRequest);
            ++entry;
        }
        return counts;
    }

    size_t CloseAwaitingRequest() {
        std::lock_guard<std::mutex> guard(lock);
        PruneReleased();
        size_t closed = 0;
        for (auto entry = entries.begin(); entry != entries.end();) {
            if (entry->second.waits == Waits::kRequest) {
                ++closed;
                entry = CloseEntry(entry);
            } else {
                ++entry;
            }
        }
        return closed;
    }

    size_t CountUnderWay() {
        std::lock_guard<std::mutex> guard(lock);
        PruneReleased();
        return entries.size();
    }

    size_t CountFinishedSinceStop() {
        std::lock_guard<std::mutex> guard(lock);
        PruneReleased();
        return finishedSinceStop;
    }

  private:
    static constexpr size_t kMinimumPruneSize = 8;
    struct Entry {
        Plinth::Ref<Plinth::System::Stream> stream;
        Waits waits;
    };
    using Entries = std::unordered_map<Plinth::System::Stream*, Entry>;

    // Lock held.
    void PruneReleased() {
        size_t released = std::erase_if(
            entries, [](const auto& entry) { return entry.second.stream->GetRefCount() == 1; });
        if (stopping)
            finishedSinceStop += released;
    }

    // Lock held. The stream's owners see the close as a failed read and let it go.
    Entries::iterator CloseEntry(Entries::iterator entry) {
        entry->second.stream->Close();
        return entries.erase(entry);
    }

    std::mutex lock;
    Entries entries;
    size_t pruneAt = kMinimumPruneSize;
    bool stopping = false;
    size_t finishedSinceStop = 0;  // released after BeginStop, not closed by it
};

// A registry per loop: a connection is registered, and usually marked, by the loop that
// accepted it, so the loops never take each other's locks. Anything else looks in every one.
constexpr size_t kRegistries = 16;  // loops beyond share one, which stays right
using Registries = std::array<Registry, kRegistries>;

Registries& GetRegistries() {
    static Registries* registries = new Registries();  // lives until the process exits
    return *registries;
}

Registry& OwnRegistry() {
    int loop = Plinth::System::ThreadPool::CurrentLoop();
    return GetRegistries()[loop >= 0 ? static_cast<size_t>(loop) % kRegistries : 0];
}

void Set(Plinth::System::Stream& stream, Waits waits) {
    Registry& own = OwnRegistry();
    if (own.Set(stream, waits))
        return;
    for (Registry& registry : GetRegistries()) {
        if (&registry != &own && registry.Set(stream, waits))
            return;
    }
}

template <typename Count>
size_t Sum(Count count) {
    size_t total = 0;
    for (Registry& registry : GetRegistries())
        total += count(registry);
    return total;
}

}  // namespace

void Accepted(Plinth::System::Stream& stream) {
    OwnRegistry().Add(stream);
}

void RequestRead(Plinth::System::Stream& stream) {
    Set(stream, Waits::kAnswer);
}

void AnswerDelayed(Plinth::System::Stream& stream) {
    Set(stream, Waits::kDelay);
}

StopCounts BeginStop() {
    StopCounts total;
    for (Registry& registry : GetRegistries()) {
        StopCounts counts = registry.BeginStop();
        total.closed += counts.closed;
        total.underWay += counts.underWay;
        total.awaitingRequest += counts.awaitingRequest;
    }
    return total;
}

size_t CloseAwaitingRequest() {
    return Sum([](Registry& registry) { return registry.CloseAwaitingRequest(); });
}

size_t CountUnderWay() {
    return Sum([](Registry& registry) { return registry.CountUnderWay(); });
}

size_t CountFinishedSinceStop() {
    return Sum([](Registry& registry) { return registry.CountFinishedSinceStop(); });
}

}  // namespace Tessary::Connections
