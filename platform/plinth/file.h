// A file-system entry and, once opened, a file on a POSIX descriptor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/plinth/object.h"

namespace Plinth::System {

class File : public ObjectImpl {
  public:
    // Access modes for Open.
    static constexpr int kAccessRead = 0;
    static constexpr int kAccessWrite = 1;
    // Open flags (combinable). Without kOpenAppend a write open truncates the file.
    // Reading leaves the access time alone (where the caller may ask for that), so serving a
    // file does not write to the storage it lives on.
    static constexpr uint32_t kOpenNoAccessTime = 0x0001;
    static constexpr uint32_t kOpenAppend = 0x0100;
    static constexpr uint32_t kOpenExclusive = 0x0200;  // fail when the file exists
    static constexpr uint32_t kOpenCloseOnExec = 0x2000;
    // CreateDirectory flags.
    static constexpr int kCreateParents = 1;

    explicit File(std::string path);
    ~File() override;

    const std::string& GetPath() const noexcept { return path; }

    // Entry queries follow symbolic links, as stat does.
    bool Exists() const;
    bool IsDirectory() const;
    // Returns 0, or the errno of the failure.
    int CreateDirectory(int flags);
    // Removes a file or an empty directory; throws SystemException (not for a missing entry
    // when ignoreMissing is set).
    void Delete(bool ignoreMissing = false);

    // Write opens create the file with mode 0644. Throws SystemException.
    void Open(int access, uint32_t flags);
    bool IsOpen() const noexcept { return descriptor >= 0; }
    // Holds a descriptor opened elsewhere (with flags that Open does not offer) instead of any
    // held so far; the file closes it.
    void Adopt(int openDescriptor);
    // Up to length bytes; 0 at end of file. Throws SystemException.
    size_t Read(void* buffer, size_t length);
    // Writes all bytes unless the device refuses more; returns the count written.
    // Throws SystemException when nothing could be written.
    size_t Write(const void* buffer, size_t length);
    int64_t GetSize() const;
    void Flush();
    // Returns 0 or the errno of the failure; closing a closed file is 0.
    int Close();
    int GetDescriptor() const noexcept { return descriptor; }

    // Entry names of a directory, without "." and "..", in no particular order.
    static std::vector<std::string> ListDirectory(const std::string& path);

  private:
    std::string path;
    int descriptor = -1;
};

}  // namespace Plinth::System
