// Descriptors that caches keep open so that later requests need not open them again. They count
// against the same open-files limit as connections, so they are the first to go when
// descriptors run short: a cache that could open them again later must never make a waiting
// answer give way. Beside them are counted those that requests claim for as long as they hold
// them (the file a response sends and the copy its write-through makes), so that the reserve of
// free descriptors is kept with every descriptor a request can hold in view. Safe from any
// thread.
#pragma once

#include <cerrno>
#include <utility>

namespace Tessary {

class ReusedDescriptors {
  public:
    // Descriptors held by all caches together and claimed by requests.
    static int Held() noexcept;
    // Closes up to `count` held descriptors, least recently used first within each cache;
    // returns how many the caches let go (one a request still uses closes when it is done).
    static int Release(int count);
    // How many a request that found no descriptor free has the caches let go before it tries
    // again: enough for the requests that ran short at about the same time.
    static constexpr int kReleasedWhenShort = 64;

    ReusedDescriptors(const ReusedDescriptors&) = delete;
    ReusedDescriptors& operator=(const ReusedDescriptors&) = delete;

  protected:
    ReusedDescriptors() = default;
    virtual ~ReusedDescriptors() = default;

    // A cache is asked to shrink from when it registers, at the end of its construction, until
    // it unregisters, first thing in its destruction.
    void Register();
    void Unregister() noexcept;

    // Lets go of up to `count` descriptors; returns how many.
    virtual int Shrink(int count) = 0;
    // Every cache reports each descriptor it starts (+1) and stops (-1) holding.
    static void CountHeld(int change) noexcept;

    friend class DescriptorClaim;
};

// Descriptors a request holds beyond its connection, counted as held while the claim lives. Any
// thread; one claim is used by one thread at a time.
class DescriptorClaim {
  public:
    DescriptorClaim() = default;
    explicit DescriptorClaim(int count) noexcept : count(count) {
        ReusedDescriptors::CountHeld(count);
    }
    ~DescriptorClaim() { ReusedDescriptors::CountHeld(-count); }
    DescriptorClaim(DescriptorClaim&& other) noexcept : count(std::exchange(other.count, 0)) {}
    DescriptorClaim& operator=(DescriptorClaim&& other) noexcept {
        std::swap(count, other.count);
        return *this;
    }

  private:
    int count = 0;
};

// Runs `open` (which returns a descriptor, or -1 with errno set); when the process or the system
// has no descriptor left, the caches let go of some of theirs and `open` runs once more. Kept
// descriptors are a convenience: a request must never fail for them.
template <typename Open>
int OpenReleasingReused(Open&& open) {
    int descriptor = open();
    if (descriptor >= 0 || (errno != EMFILE && errno != ENFILE))
        return descriptor;
    int shortage = errno;
    if (ReusedDescriptors::Release(ReusedDescriptors::kReleasedWhenShort) > 0)
        return open();
    errno = shortage;
    return descriptor;
}

}  // namespace Tessary
