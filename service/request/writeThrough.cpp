/*
 * Writes a cache copy of a file on the copy threads: the source's first confirmedFrom bytes are
 * copied inside the kernel, step by step, then the last part handed to Complete is appended, and
 * End closes the copy and tells settle whether it is whole. Start begins the steps; Complete and
 * Abandon may arrive from another thread at any time. Under the lock, copyingBefore decides
 * whether the running copy thread or that caller queues what comes next.
 */
#include "service/request/writeThrough.h"

#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/plinth/exception.h"
#include "service/cache/copyThreads.h"

namespace Tessary {
namespace {

using Plinth::Service::kLogError;
using Plinth::Service::LogInternal;

// A copy thread's step: short enough that the copies of concurrent transfers advance together
// and that an abandoned copy stops soon.
constexpr size_t kCopyStep = 4 << 20;

// Copies count bytes of from, at offset, to the end of what was written to `to` so far, inside
// the kernel. copy_file_range refuses some pairs of file systems; sendfile into a regular file
// does the same work through the page cache. Returns the bytes copied (fewer only when the
// source ended); throws SystemException.
size_t CopyRange(int from, int to, uint64_t offset, size_t count) {
    // copy_file_range advances position itself, so a retry resumes after what was copied; the null
    // output offset appends at the copy's own file position.
    auto position = static_cast<loff_t>(offset);
    size_t copied = 0;
    bool useSendfile = false;
    while (copied < count) {
        ssize_t step = 0;
        if (!useSendfile) {
            step = ::copy_file_range(from, &position, to, nullptr, count - copied, 0);
            // These errors are taken to mean the call does not suit this pair of files; the same
            // range is retried with sendfile.
            if (step < 0 &&
                (errno == EXDEV || errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL)) {
                useSendfile = true;
                continue;
            }
        } else {
            // sendfile's updated offset is carried back, so both calls share one position.
            off_t sendPosition = position;
            step = ::sendfile(to, from, &sendPosition, count - copied);
            position = sendPosition;
        }
        if (step < 0 && errno == EINTR)
            continue;
        if (step < 0)
            throw Plinth::SystemException(errno, "Copy to cache file failed");
        // The source ended early; the caller sees fewer than count bytes.
        if (step == 0)
            break;
        copied += static_cast<size_t>(step);
    }
    return copied;
}

}  // namespace

WriteThrough::WriteThrough(Plinth::Ref<Plinth::System::File> source,
                           Plinth::Ref<Plinth::System::File> copy, uint64_t confirmedFrom,
                           std::string resource, Plinth::Ref<Plinth::Service::Logger> logger,
                           Settle settle)
    : source(std::move(source)),
      copy(std::move(copy)),
      confirmedFrom(confirmedFrom),
      resource(std::move(resource)),
      logger(std::move(logger)),
      settle(std::move(settle)) {}

void WriteThrough::Start() {
    Plinth::Ref<WriteThrough> self(this);
    CopyThreads::Queue([self] { self->CopyStep(); });
}

void WriteThrough::Complete(const char* bytes, size_t count) {
    std::lock_guard<std::mutex> guard(lock);
    lastPart.assign(bytes, bytes + count);
    lastPartGiven = true;
    if (copyingBefore)
        return;  // the copy thread goes on with it
    Plinth::Ref<WriteThrough> self(this);
    CopyThreads::Queue([self] { self->WriteLastPart(); });
}

void WriteThrough::Abandon() {
    std::lock_guard<std::mutex> guard(lock);
    abandoned = true;
    if (copyingBefore)
        return;  // the copy thread stops at its next step
    Plinth::Ref<WriteThrough> self(this);
    CopyThreads::Queue([self] { self->End(false); });
}

void WriteThrough::CopyStep() {
    {
        std::lock_guard<std::mutex> guard(lock);
        if (abandoned)
            return End(false);
    }
    if (!CopyNextPart())
        return End(false);
    // Requeued rather than looped, so the steps of concurrent transfers interleave and an Abandon
    // is seen at the next step.
    if (copied < confirmedFrom) {
        Plinth::Ref<WriteThrough> self(this);
        return CopyThreads::Queue([self] { self->CopyStep(); });
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        // Cleared under the same lock as the checks, so a Complete or Abandon arriving after this
        // sees it false and queues its own work.
        copyingBefore = false;
        if (abandoned)
            return End(false);
        if (!lastPartGiven)
            return;  // Complete or Abandon goes on
    }
    WriteLastPart();
}

bool WriteThrough::CopyNextPart() {
    // At most kCopyStep per step: with 10 MiB confirmed, three steps copy 4, 4 and 2 MiB.
    size_t length = static_cast<size_t>(std::min<uint64_t>(confirmedFrom - copied, kCopyStep));
    if (length == 0)
        return true;
    try {
        size_t done = CopyRange(source->GetDescriptor(), copy->GetDescriptor(), copied, length);
        // Fewer bytes than asked means the source is shorter than confirmed, so the copy cannot be
        // whole.
        if (done < length) {
            LogInternal(*logger, kLogError,
                        "Short write to cache file for %1, wrote %2, expected %3", resource, done,
                        length);
            throw Plinth::Exception("Short write to content file");
        }
        copied += done;
        return true;
    } catch (const Plinth::Exception& failure) {
        LogFailure(failure);
        return false;
    }
}

void WriteThrough::WriteLastPart() {
    try {
        size_t written = copy->Write(lastPart.data(), lastPart.size());
        if (written < lastPart.size()) {
            LogInternal(*logger, kLogError,
                        "Short write to cache file for %1, wrote %2, expected %3", resource,
                        written, lastPart.size());
            throw Plinth::Exception("Short write to content file");
        }
    } catch (const Plinth::Exception& failure) {
        LogFailure(failure);
        return End(false);
    }
    End(true);
}

void WriteThrough::End(bool whole) {
    // A failed close can lose written data, so the copy is then reported as not whole.
    if (int result = copy->Close(); result != 0) {
        LogInternal(*logger, kLogError, "Failed to close cache handle for resource %1: %2",
                    resource, Plinth::ErrnoFormatter(result));
        whole = false;
    }
    copy.Reset();
    source.Reset();
    // Moved out first, so this object no longer holds the callback or anything it captured once it
    // runs.
    auto settled = std::move(settle);
    settled(whole);
}

void WriteThrough::LogFailure(const Plinth::Exception& failure) {
    LogInternal(*logger, kLogError, "Failed to write content to cache file for resource %1: %2",
                resource, failure);
}

}  // namespace Tessary
