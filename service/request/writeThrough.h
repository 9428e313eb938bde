// Writes a response's content through to a new cache copy, on the cache's copy threads and
// apart from the client: the response goes at the repository's pace whatever the cache disk
// does, and a copy that falls behind finishes (or is given up) on its own after the response
// ended. The copy takes everything before the response's last part straight from the source
// file; the last part, which the response reads and confirms unchanged before sending it, comes
// from the response. The copy is settled exactly once: whole (every byte, the last part
// confirmed) or not.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/plinth/exception.h"
#include "platform/plinth/file.h"
#include "platform/plinth/log.h"
#include "platform/plinth/object.h"

namespace Tessary {

// Threads: Start, Complete and Abandon from the response's loop; everything else runs on the
// copy threads. `settle` runs on a copy thread.
class WriteThrough final : public Plinth::ObjectImpl {
  public:
    using Settle = std::function<void(bool whole)>;

    // `copy` is empty and open for writing; the response confirms bytes from `confirmedFrom`.
    WriteThrough(Plinth::Ref<Plinth::System::File> source, Plinth::Ref<Plinth::System::File> copy,
                 uint64_t confirmedFrom, std::string resource,
                 Plinth::Ref<Plinth::Service::Logger> logger, Settle settle);

    void Start();
    // The response's last part, read and confirmed: it completes the copy.
    void Complete(const char* bytes, size_t count);
    // The response ended without confirming its last part: the copy is of no use.
    void Abandon();

  private:
    ~WriteThrough() override = default;

    void CopyStep();
    // False when the copy failed.
    bool CopyNextPart();
    void WriteLastPart();
    void End(bool whole);
    void LogFailure(const Plinth::Exception& failure);

    Plinth::Ref<Plinth::System::File> source;
    Plinth::Ref<Plinth::System::File> copy;
    const uint64_t confirmedFrom;
    uint64_t copied = 0;  // by the copy thread
    std::string resource;
    Plinth::Ref<Plinth::Service::Logger> logger;
    Settle settle;

    std::mutex lock;
    bool copyingBefore = true;  // the part before confirmedFrom is still being copied
    bool lastPartGiven = false;
    bool abandoned = false;
    std::vector<char> lastPart;
};

}  // namespace Tessary
