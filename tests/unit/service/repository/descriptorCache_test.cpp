/*
 * Tests DescriptorCache as a least-recently-used map with a fixed capacity, and ReusedDescriptors
 * as the count of descriptors held by every cache at once. Each handle is a shared
 * UniqueDescriptor on /dev/null. A descriptor dropped by a cache therefore closes only when the
 * test lets go of it too. Forget with a value removes an entry only if it still holds that value.
 */
#include "service/repository/descriptorCache.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <memory>

#include "platform/util/uniqueDescriptor.h"

namespace Tessary {
namespace {

using Handle = std::shared_ptr<const UniqueDescriptor>;
using Cache = DescriptorCache<Handle>;

Handle OpenHandle() {
    // A real descriptor lets IsOpen and the process-wide count observe actual state.
    return std::make_shared<const UniqueDescriptor>(::open("/dev/null", O_RDONLY | O_CLOEXEC));
}

bool IsOpen(int descriptor) {
    // F_GETFD fails on a descriptor number that is not open.
    return ::fcntl(descriptor, F_GETFD) != -1;
}

TEST(DescriptorCacheTest, KeepsTheMostRecentlyUsedUpToItsCapacity) {
    Cache cache(2);
    Handle a = OpenHandle();
    Handle b = OpenHandle();
    Handle c = OpenHandle();
    cache.Keep("a", a);
    cache.Keep("b", b);
    // Find marks "a" as used, so keeping "c" evicts "b", not "a".
    EXPECT_EQ(cache.Find("a"), a) << "now the most recently used";
    cache.Keep("c", c);
    EXPECT_EQ(cache.Size(), 2u);
    EXPECT_EQ(cache.Find("b"), nullptr);
    EXPECT_EQ(cache.Find("a"), a);
    EXPECT_EQ(cache.Find("c"), c);

    Handle newer = OpenHandle();
    cache.Keep("a", newer);
    EXPECT_EQ(cache.Find("a"), newer) << "a key holds one value";
    EXPECT_EQ(cache.Size(), 2u);

    // With capacity zero, Keep stores nothing.
    Cache none(0);
    none.Keep("a", a);
    EXPECT_EQ(none.Find("a"), nullptr);
}

TEST(DescriptorCacheTest, ForgetsAValueOnlyWhileItIsTheOneExpected) {
    Cache cache;
    Handle old = OpenHandle();
    Handle newer = OpenHandle();
    cache.Keep("a", newer);
    // `old` is not the current value, so nothing is removed.
    cache.Forget("a", old);
    EXPECT_EQ(cache.Find("a"), newer) << "kept by another since the old one was found";
    cache.Forget("a", newer);
    EXPECT_EQ(cache.Find("a"), nullptr);
    cache.Keep("a", old);
    // Without a value, Forget removes whatever is kept.
    cache.Forget("a");
    EXPECT_EQ(cache.Find("a"), nullptr);
}

// What the caches hold counts against the descriptors left; released when they run short,
// least recently used first, while a holder that found one goes on using it.
TEST(DescriptorCacheTest, HeldDescriptorsAreCountedAndReleasedLeastRecentlyUsedFirst) {
    // Held counts across the whole process, so checks are relative to this starting value.
    int before = ReusedDescriptors::Held();
    auto first = std::make_unique<Cache>();
    Cache second;
    Handle inUse = OpenHandle();
    int inUseDescriptor = inUse->Get();
    first->Keep("old", inUse);
    first->Keep("new", OpenHandle());
    second.Keep("a", OpenHandle());
    EXPECT_EQ(ReusedDescriptors::Held(), before + 3);

    // "old" was kept before "new" and "a", so it is the least recently used and goes first.
    EXPECT_EQ(ReusedDescriptors::Release(1), 1);
    EXPECT_EQ(first->Find("old"), nullptr);
    EXPECT_NE(first->Find("new"), nullptr);
    EXPECT_EQ(ReusedDescriptors::Held(), before + 2);
    EXPECT_TRUE(IsOpen(inUseDescriptor)) << "still used by its holder";
    inUse.reset();
    EXPECT_FALSE(IsOpen(inUseDescriptor)) << "closed with its last holder";

    // Only two remain, so asking for five releases two.
    EXPECT_EQ(ReusedDescriptors::Release(5), 2) << "all there is, from every cache";
    EXPECT_EQ(ReusedDescriptors::Held(), before);
    second.Keep("b", OpenHandle());
    first->Keep("c", OpenHandle());
    // Destroying a cache subtracts its one entry, "c", from the count.
    first.reset();
    EXPECT_EQ(ReusedDescriptors::Held(), before + 1) << "a cache that goes counts nothing";
    second.Clear();
    EXPECT_EQ(ReusedDescriptors::Held(), before);
}

}  // namespace
}  // namespace Tessary
