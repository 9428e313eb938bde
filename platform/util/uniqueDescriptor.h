// Owns one POSIX file descriptor and closes it when it goes; -1 when empty.
#pragma once

#include <unistd.h>

#include <utility>

class UniqueDescriptor {
  public:
    UniqueDescriptor() = default;
    explicit UniqueDescriptor(int descriptor) : descriptor(descriptor) {}
    UniqueDescriptor(UniqueDescriptor&& other) noexcept
        : descriptor(std::exchange(other.descriptor, -1)) {}
    UniqueDescriptor& operator=(UniqueDescriptor&& other) noexcept {
        if (this != &other)
            UniqueDescriptor old(std::exchange(descriptor, std::exchange(other.descriptor, -1)));
        return *this;
    }
    UniqueDescriptor(const UniqueDescriptor&) = delete;
    UniqueDescriptor& operator=(const UniqueDescriptor&) = delete;
    ~UniqueDescriptor() {
        if (descriptor >= 0)
            ::close(descriptor);
    }

    int Get() const noexcept { return descriptor; }
    explicit operator bool() const noexcept { return descriptor >= 0; }
    // Hands the descriptor over to a caller that closes it.
    int Release() noexcept { return std::exchange(descriptor, -1); }

  private:
    int descriptor = -1;
};
