// Owns one descriptor and closes it.
#pragma once

#include <unistd.h>

#include <utility>

class FileDescriptor {
  public:
    // A negative fd, which is what a failed open returns, is kept but never closed.
    explicit FileDescriptor(int fd) : fd(fd) {}
    ~FileDescriptor() {
        if (fd >= 0)
            close(fd);
    }
    // The moved-from object is left holding -1, so only one destructor closes the descriptor.
    FileDescriptor(FileDescriptor&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    FileDescriptor& operator=(FileDescriptor&&) = delete;

    int Get() const { return fd; }

  private:
    int fd;
};
