// Descriptors that caches keep open so that later requests need not open them again. They count
// against the same open-files limit as connections, so they are the first to go when
// descriptors run short: a cache that could open them again later must never make a waiting
// answer give way.
#pragma once

namespace Tessary {

class ReusedDescriptors {
  public:
    // Descriptors held by all caches together.
    static int Held() noexcept;
    // Closes up to `count` held descriptors, least recently used first within each cache;
    // returns how many the caches let go (one a request still uses closes when it is done).
    static int Release(int count);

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
};

}  // namespace Tessary
