#include "service/request/contentTransfer.h"

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/plinth/exception.h"
#include "platform/plinth/threadPool.h"
#include "service/cache/copyThreads.h"

namespace Tessary {
namespace {

using Plinth::Service::kLogError;
using Plinth::Service::LogInternal;

// The most a step asks of the socket (it takes what fits); below sendfile's own limit.
constexpr size_t kMaxStep = size_t{1} << 30;
// Content up to this size is read at once and written by copy, in the same system call as the
// answer before it: as cheap as sending it from the file's pages, and nothing the client has
// not read yet can change with the file. Of larger content, the last this many bytes go the
// same way, after the rest was read and the file confirmed unchanged.
constexpr uint64_t kSentByCopy = 64 * 1024;
// A copy thread's step: short enough that the copies of concurrent transfers advance together
// and that the copy for a response that ended stops soon.
constexpr size_t kCopyStep = 4 << 20;
// Content is sent from the file's pages as much at a time as the socket has room for, and each
// time the room runs out the worker waits to be woken. The default room (about 200 KiB) makes
// that hundreds of times for large content; this much (the kernel caps it at its own limit)
// makes it a few. The room holds references to the file's pages, not copies of them.
constexpr int kLargeSendBuffer = 4 << 20;
constexpr uint64_t kLargeContent = 1 << 20;

// Each thread keeps one buffer for the last bytes of a response, of the largest size they can
// have, so that a response seldom allocates one for itself (small content, most responses, is
// all sent this way). A buffer goes back to the thread that is done with it.
thread_local std::unique_ptr<char[]> spareRestBuffer;

// sendfile reports the socket's failures and the source's with the same kind of error number.
// These can only come from the socket (or its time-out); anything else is the file's fault.
bool IsSocketFailure(const Plinth::Exception& failure) {
    if (dynamic_cast<const Plinth::TimeoutException*>(&failure) != nullptr ||
        dynamic_cast<const Plinth::CanceledException*>(&failure) != nullptr) {
        return true;
    }
    const auto* system = dynamic_cast<const Plinth::SystemException*>(&failure);
    if (system == nullptr)
        return false;
    switch (system->GetErrorNumber()) {
        case EPIPE:
        case ECONNRESET:
        case ENOTCONN:
        case ECONNABORTED:
        case ESHUTDOWN:
            return true;
        default:
            return false;
    }
}

// Copies count bytes of from, at offset, to the end of what was written to `to` so far, inside
// the kernel. copy_file_range refuses some pairs of file systems; sendfile into a regular file
// does the same work through the page cache. Returns the bytes copied (fewer only when the
// source ended); throws SystemException.
size_t CopyRange(int from, int to, uint64_t offset, size_t count) {
    auto position = static_cast<loff_t>(offset);
    size_t copied = 0;
    bool useSendfile = false;
    while (copied < count) {
        ssize_t step = 0;
        if (!useSendfile) {
            step = ::copy_file_range(from, &position, to, nullptr, count - copied, 0);
            if (step < 0 &&
                (errno == EXDEV || errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL)) {
                useSendfile = true;
                continue;
            }
        } else {
            off_t sendPosition = position;
            step = ::sendfile(to, from, &sendPosition, count - copied);
            position = sendPosition;
        }
        if (step < 0 && errno == EINTR)
            continue;
        if (step < 0)
            throw Plinth::SystemException(errno, "Copy to cache file failed");
        if (step == 0)
            break;
        copied += static_cast<size_t>(step);
    }
    return copied;
}

}  // namespace

void WriteBudget::Arm(Plinth::System::Stream& stream, const char* description) {
    writeStart = Plinth::System::GetMonotonicTime();
    stream.SetWriteTimeout(std::min(kTotalUs - writeTime, kPerWriteUs),
                           Plinth::System::Stream::kTimeoutPerOperation, description);
}

bool WriteBudget::Spend() {
    writeTime += Plinth::System::GetMonotonicTime() - writeStart;
    return writeTime < kTotalUs;
}

ContentTransfer::ContentTransfer(Plinth::Ref<Plinth::System::Stream> stream,
                                 Plinth::Ref<Plinth::System::File> source,
                                 const SourceTexts& sourceTexts, uint64_t size, WriteBudget budget,
                                 std::string resource, Plinth::Ref<Plinth::Service::Logger> logger)
    : stream(std::move(stream)),
      source(std::move(source)),
      texts(sourceTexts),
      size(size),
      budget(budget),
      resource(std::move(resource)),
      logger(std::move(logger)) {}

void ContentTransfer::WriteThrough(Plinth::Ref<Plinth::System::File> cacheCopy) {
    copy = std::move(cacheCopy);
}

void ContentTransfer::CheckAgainst(const struct stat& examinedStatus) {
    sourceExamined = examinedStatus;
    examined = true;
}

void ContentTransfer::Start(Events transferEvents) {
    events = std::move(transferEvents);
    if (size == 0)
        return Finish(Outcome::kComplete);
    if (HeldBackFrom() == 0)
        return SendRest();
    if (!examined && !ExamineSource())
        return Finish(Outcome::kSourceFailed);
    if (size >= kLargeContent) {
        // Without the larger room the transfer is only slower.
        ::setsockopt(stream->GetDescriptor(), SOL_SOCKET, SO_SNDBUF, &kLargeSendBuffer,
                     sizeof kLargeSendBuffer);
    }
    if (copy)
        StartCopying();
    Continue();
}

uint64_t ContentTransfer::HeldBackFrom() const {
    return size > kSentByCopy ? size - kSentByCopy : 0;
}

bool ContentTransfer::StatSource(struct stat& status) {
    if (::fstat(source->GetDescriptor(), &status) == 0)
        return true;
    ReportFailure(Plinth::SystemException(errno, "Cannot stat " + source->GetPath()));
    return false;
}

bool ContentTransfer::ExamineSource() {
    examined = StatSource(sourceExamined) && !ReportSizeMismatch(sourceExamined.st_size);
    return examined;
}

bool ContentTransfer::CheckSourceUnchanged() {
    struct stat now {};
    if (!StatSource(now) || ReportSizeMismatch(now.st_size))
        return false;
    bool sameTime = now.st_mtim.tv_sec == sourceExamined.st_mtim.tv_sec &&
                    now.st_mtim.tv_nsec == sourceExamined.st_mtim.tv_nsec;
    bool sameChangeTime = now.st_ctim.tv_sec == sourceExamined.st_ctim.tv_sec &&
                          now.st_ctim.tv_nsec == sourceExamined.st_ctim.tv_nsec;
    // Unlinking the file (a copy evicted from the cache, a file replaced by rename) moves its
    // change time too, but leaves the open data alone: that is no reason to cut the response.
    bool linksChanged = now.st_nlink != sourceExamined.st_nlink;
    if (sameTime && (sameChangeTime || linksChanged || !texts.changeTimeTellsRewrites))
        return true;
    LogInternal(*logger, kLogError, std::string(texts.kind) + " for %1 changed while it was sent",
                resource);
    return false;
}

bool ContentTransfer::ReportSizeMismatch(int64_t actualSize) {
    auto actual = static_cast<uint64_t>(std::max<int64_t>(actualSize, 0));
    if (actual == size)
        return false;
    const char* comparison = actual < size ? " has less data %1 for %2 than expected size %3"
                                           : " has more data %1 for %2 than expected size %3";
    LogInternal(*logger, kLogError, std::string(texts.kind) + comparison, actual, resource, size);
    ReportFailure(
        Plinth::Exception(std::string(texts.kind) + (actual < size ? " too small" : " too big")));
    return true;
}

void ContentTransfer::Continue() {
    for (;;) {
        step.store(Step::kIssuing, std::memory_order_relaxed);
        if (!IssueStep())
            return;
        // A step that completed while it was being issued left the next one to this loop.
        if (step.exchange(Step::kIdle, std::memory_order_acq_rel) != Step::kCompletedWhileIssuing)
            return;
    }
}

bool ContentTransfer::IssueStep() {
    if (sent == HeldBackFrom()) {
        WaitThenSendRest();
        return false;
    }
    size_t length = static_cast<size_t>(std::min<uint64_t>(HeldBackFrom() - sent, kMaxStep));
    budget.Arm(*stream, "sending content");
    Plinth::Ref<ContentTransfer> self(this);
    stream->AsyncSendFile(source->GetDescriptor(), static_cast<int64_t>(sent), length,
                          [self](Plinth::System::Stream*, const Plinth::Exception* failure,
                                 size_t count) { self->StepDone(failure, count); });
    return true;
}

void ContentTransfer::StepDone(const Plinth::Exception* failure, size_t count) {
    bool spent = !budget.Spend();
    if (failure != nullptr)
        return Finish(ReportFailure(*failure));
    if (count == 0) {  // the source ended early
        ReportSizeMismatch(static_cast<int64_t>(sent));
        return Finish(Outcome::kSourceFailed);
    }
    sent += count;
    if (spent) {
        LogInternal(*logger, kLogError, "Client too slow, took %1 seconds to receive %2 bytes",
                    budget.SecondsUsed(), sent);
        return Finish(Outcome::kClientFailed);
    }
    if (step.exchange(Step::kCompletedWhileIssuing, std::memory_order_acq_rel) != Step::kIssuing)
        Continue();
}

void ContentTransfer::WaitThenSendRest() {
    budget.Arm(*stream, "sending content");
    Plinth::Ref<ContentTransfer> self(this);
    stream->AsyncWaitDrained([self](Plinth::System::Stream*, const Plinth::Exception* failure) {
        bool spent = !self->budget.Spend();
        if (failure != nullptr)
            return self->Finish(self->ReportFailure(*failure));
        if (spent) {
            LogInternal(*self->logger, kLogError,
                        "Client too slow, took %1 seconds to receive %2 bytes",
                        self->budget.SecondsUsed(), self->sent);
            return self->Finish(Outcome::kClientFailed);
        }
        if (self->JoinCopying(std::nullopt))
            self->SendRest();
    });
}

void ContentTransfer::SendRest() {
    size_t length = static_cast<size_t>(size - sent);
    rest.reset(spareRestBuffer ? spareRestBuffer.release() : new char[kSentByCopy]);
    size_t got = 0;
    try {
        while (got < length) {
            ssize_t count = ::pread(source->GetDescriptor(), rest.get() + got, length - got,
                                    static_cast<off_t>(sent + got));
            if (count < 0 && errno == EINTR)
                continue;
            if (count < 0)
                throw Plinth::SystemException(errno, "Failed to read " + source->GetPath());
            if (count == 0)
                break;
            got += static_cast<size_t>(count);
        }
    } catch (const Plinth::Exception& failure) {
        return Finish(ReportFailure(failure));
    }
    if (got < length) {
        ReportSizeMismatch(static_cast<int64_t>(sent + got));
        return Finish(Outcome::kSourceFailed);
    }
    // Read after every byte sent before was read by the client: if the source is still as it
    // was examined, all of the response is that one version.
    if (examined && !CheckSourceUnchanged())
        return Finish(Outcome::kSourceFailed);
    if (copy)
        WriteToCache(rest.get(), length);
    budget.Arm(*stream, "sending content");
    Plinth::Ref<ContentTransfer> self(this);
    stream->AsyncWrite(rest.get(), length,
                       [self](Plinth::System::Stream*, const Plinth::Exception* failure) {
                           self->RestSent(failure);
                       });
}

void ContentTransfer::RestSent(const Plinth::Exception* failure) {
    if (failure != nullptr)
        return Finish(ReportFailure(*failure));
    // Every byte went out, however much of the budget the last write took.
    rest.reset();
    sent = size;
    Finish(Outcome::kComplete);
}

void ContentTransfer::ReturnRestBuffer::operator()(char* buffer) const {
    if (spareRestBuffer) {
        delete[] buffer;
    } else {
        spareRestBuffer.reset(buffer);
    }
}

ContentTransfer::Outcome ContentTransfer::ReportFailure(const Plinth::Exception& failure) {
    if (IsSocketFailure(failure)) {
        LogInternal(*logger, kLogError, "Write failed on %1: %2", stream.Get(), failure);
        return Outcome::kClientFailed;
    }
    LogInternal(*logger, kLogError, texts.readFailure, resource, failure);
    return Outcome::kSourceFailed;
}

void ContentTransfer::StartCopying() {
    {
        std::lock_guard<std::mutex> guard(joinLock);
        copying = true;
    }
    Plinth::Ref<ContentTransfer> self(this);
    CopyThreads::Queue([self] { self->CopyStep(); });
}

void ContentTransfer::CopyStep() {
    bool stopped = false;
    {
        std::lock_guard<std::mutex> guard(joinLock);
        stopped = endedEarly.has_value();
    }
    if (!stopped && CopyNextPart() && copied < HeldBackFrom()) {
        Plinth::Ref<ContentTransfer> self(this);
        return CopyThreads::Queue([self] { self->CopyStep(); });
    }
    CopyingEnded();
}

bool ContentTransfer::CopyNextPart() {
    size_t length = static_cast<size_t>(std::min<uint64_t>(HeldBackFrom() - copied, kCopyStep));
    try {
        size_t done = CopyRange(source->GetDescriptor(), copy->GetDescriptor(), copied, length);
        if (done < length) {
            LogInternal(*logger, kLogError,
                        "Short write to cache file for %1, wrote %2, expected %3", resource, done,
                        length);
            throw Plinth::Exception("Short write to content file");
        }
        copied += done;
        return true;
    } catch (const Plinth::Exception& failure) {
        LogCopyFailure(failure);
        copy.Reset();
        copyGivenUp = true;
        return false;
    }
}

void ContentTransfer::CopyingEnded() {
    {
        std::lock_guard<std::mutex> guard(joinLock);
        copying = false;
        if (!sendingWaits)
            return;
    }
    // The stream is used on the pool's workers.
    Plinth::Ref<ContentTransfer> self(this);
    Plinth::System::GetThreadPool().Queue([self] { self->Resume(); });
}

bool ContentTransfer::JoinCopying(std::optional<Outcome> sendingEnded) {
    {
        std::lock_guard<std::mutex> guard(joinLock);
        if (copying) {
            sendingWaits = true;
            endedEarly = sendingEnded;  // the copy for a response that ended is stopped
            return false;
        }
    }
    // The copy thread's last word came before the lock was taken here.
    if (std::exchange(copyGivenUp, false) && events.copyFailed)
        events.copyFailed();
    return true;
}

void ContentTransfer::Resume() {
    if (endedEarly)
        return Finish(*endedEarly);
    if (JoinCopying(std::nullopt))
        SendRest();
}

void ContentTransfer::WriteToCache(const char* bytes, size_t count) {
    try {
        size_t written = copy->Write(bytes, count);
        if (written < count) {
            LogInternal(*logger, kLogError,
                        "Short write to cache file for %1, wrote %2, expected %3", resource,
                        written, count);
            throw Plinth::Exception("Short write to content file");
        }
    } catch (const Plinth::Exception& failure) {
        CopyFailed(failure);
    }
}

void ContentTransfer::LogCopyFailure(const Plinth::Exception& failure) {
    LogInternal(*logger, kLogError, "Failed to write content to cache file for resource %1: %2",
                resource, failure);
}

void ContentTransfer::CopyFailed(const Plinth::Exception& failure) {
    LogCopyFailure(failure);
    copy.Reset();
    if (events.copyFailed)
        events.copyFailed();
}

void ContentTransfer::Finish(Outcome outcome) {
    // The owner closes the copy once told: the copy thread must be done with it by then.
    if (!JoinCopying(outcome))
        return;
    auto finished = std::move(events.finished);
    events = {};
    if (finished)
        finished(outcome, sent);
}

}  // namespace Tessary
