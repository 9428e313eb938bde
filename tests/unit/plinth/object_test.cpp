/*
 * Tests the intrusive reference counting of ObjectImpl through Ref. Copies raise the count, moves
 * and Detach hand over a reference without changing it, and converting Ref<Derived> to
 * Ref<Tracked> shares the one count. Releasing the last reference destroys the object, which
 * Tracked reports through a flag the test owns.
 */
#include "platform/plinth/object.h"

#include <gtest/gtest.h>

#include <utility>

namespace {

using Plinth::MakeRef;
using Plinth::ObjectImpl;
using Plinth::Ref;

// Reports its destruction to the test.
class Tracked : public ObjectImpl {
  public:
    explicit Tracked(bool* destroyed) : destroyed(destroyed) {}

  protected:
    // Being protected, the destructor cannot be reached by delete from the tests; only releasing
    // the last reference runs it.
    ~Tracked() override { *destroyed = true; }

  private:
    bool* destroyed;
};

class Derived : public Tracked {
  public:
    using Tracked::Tracked;
};

TEST(RefTest, LastReferenceDestroysTheObject) {
    bool destroyed = false;
    Ref<Tracked> first = MakeRef<Tracked>(&destroyed);
    EXPECT_EQ(first->GetRefCount(), 1u);
    {
        Ref<Tracked> copy = first;
        EXPECT_EQ(first->GetRefCount(), 2u);
        EXPECT_TRUE(copy == first);
    }
    EXPECT_EQ(first->GetRefCount(), 1u);

    Ref<Tracked> moved = std::move(first);
    // The moved-from Ref is empty and the count stays 1, since the reference was handed over
    // rather than copied.
    EXPECT_FALSE(first);
    EXPECT_EQ(moved->GetRefCount(), 1u);
    moved.Reset();
    EXPECT_TRUE(destroyed);
}

TEST(RefTest, AssignmentReleasesTheOldObject) {
    bool firstDestroyed = false;
    bool secondDestroyed = false;
    Ref<Tracked> ref = MakeRef<Tracked>(&firstDestroyed);
    ref = MakeRef<Tracked>(&secondDestroyed);
    EXPECT_TRUE(firstDestroyed);
    EXPECT_FALSE(secondDestroyed);
    // Self-assignment must not release the only reference before taking it again.
    ref = ref;  // self-assignment keeps the object
    EXPECT_FALSE(secondDestroyed);
    ref = nullptr;
    EXPECT_TRUE(secondDestroyed);
}

TEST(RefTest, DetachHandsOverTheReferenceAndConversionsShareIt) {
    bool destroyed = false;
    Ref<Derived> derived = MakeRef<Derived>(&destroyed);
    Ref<Tracked> base = derived;
    EXPECT_EQ(derived->GetRefCount(), 2u);

    Tracked* raw = base.Detach();
    EXPECT_FALSE(base);
    derived.Reset();
    EXPECT_FALSE(destroyed) << "the detached reference still counts";
    // DecRef on the raw pointer drops the last count, so the object is destroyed here.
    raw->DecRef();
    EXPECT_TRUE(destroyed);
}

}  // namespace
