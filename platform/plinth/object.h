// Intrusive reference counting: objects carry their own atomic count, and Ref<T> holds one
// reference. Callbacks keep what they touch alive by capturing a Ref.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

namespace Plinth {

class ObjectImpl {
  public:
    ObjectImpl() = default;
    ObjectImpl(const ObjectImpl&) = delete;
    ObjectImpl& operator=(const ObjectImpl&) = delete;

    void IncRef() const noexcept { refCount.fetch_add(1, std::memory_order_relaxed); }

    void DecRef() const noexcept {
        if (refCount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            delete this;
        }
    }

    uint32_t GetRefCount() const noexcept { return refCount.load(std::memory_order_relaxed); }

  protected:
    virtual ~ObjectImpl() = default;

  private:
    mutable std::atomic<uint32_t> refCount{0};
};

// Base for interfaces that are shared through Ref<T>; T names the interface for readability.
template <typename T>
class Shared : public ObjectImpl {};

template <typename T>
class Ref {
  public:
    Ref() noexcept = default;
    Ref(std::nullptr_t) noexcept {}
    Ref(T* object) noexcept : ptr(object) {
        if (ptr != nullptr)
            ptr->IncRef();
    }
    Ref(const Ref& other) noexcept : Ref(other.ptr) {}
    Ref(Ref&& other) noexcept : ptr(std::exchange(other.ptr, nullptr)) {}
    template <typename U>
    Ref(const Ref<U>& other) noexcept : Ref(other.Get()) {}
    template <typename U>
    Ref(Ref<U>&& other) noexcept : ptr(other.Detach()) {}
    ~Ref() { Reset(); }

    Ref& operator=(Ref other) noexcept {
        std::swap(ptr, other.ptr);
        return *this;
    }

    void Reset() noexcept {
        if (T* old = std::exchange(ptr, nullptr))
            old->DecRef();
    }

    // Gives up ownership of the reference without releasing it.
    T* Detach() noexcept { return std::exchange(ptr, nullptr); }

    T* Get() const noexcept { return ptr; }
    T* operator->() const noexcept { return ptr; }
    T& operator*() const noexcept { return *ptr; }
    explicit operator bool() const noexcept { return ptr != nullptr; }

    friend bool operator==(const Ref& a, const Ref& b) noexcept { return a.ptr == b.ptr; }

  private:
    T* ptr = nullptr;
};

// The only sanctioned way to create a reference-counted object.
template <typename T, typename... Args>
Ref<T> MakeRef(Args&&... args) {
    return Ref<T>(new T(std::forward<Args>(args)...));
}

}  // namespace Plinth
