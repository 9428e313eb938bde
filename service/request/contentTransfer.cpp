#include "service/request/contentTransfer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/plinth/exception.h"
#include "platform/plinth/threadPool.h"
#include "service/ioPool.h"
#include "service/status/statistics.h"

namespace Tessary {
namespace {

using Plinth::Service::kLogError;
using Plinth::Service::LogInternal;

// The most a step asks of the socket (it takes what fits); below sendfile's own limit.
constexpr size_t kMaxStep = size_t{1} << 30;
// Content up to this size is read at once and written by copy, in the same system call as the
// answer before it: as cheap as sending it from the file's pages, and nothing the client has
// not read yet can change with the file. Of larger content, the last this many bytes go the
// same way, after the rest was read and the file confirmed unchanged. It is also the size of
// each read from a source that may hang.
constexpr uint64_t kSentByCopy = 64 * 1024;
// Content is sent from the file's pages as much at a time as the socket has room for, and each
// time the room runs out the worker waits to be woken. The default room (about 200 KiB) makes
// that hundreds of times for large content; this much (the kernel caps it at its own limit)
// makes it a few. The room holds references to the file's pages, not copies of them.
constexpr int kLargeSendBuffer = 4 << 20;
constexpr uint64_t kLargeContent = 1 << 20;

// Each thread keeps one buffer for a part read by copy, so that a response seldom allocates
// one for itself (small content, most responses, is all sent this way). A buffer goes back to
// the thread that is done with it.
thread_local std::unique_ptr<char[]> spareBuffer;

struct ReturnBuffer {
    void operator()(char* buffer) const {
        if (spareBuffer) {
            delete[] buffer;
        } else {
            spareBuffer.reset(buffer);
        }
    }
};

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

// A source's failure in words of its own: a failed send's text speaks of the socket.
std::string DescribeSourceFailure(const Plinth::Exception& failure) {
    if (const auto* system = dynamic_cast<const Plinth::SystemException*>(&failure))
        return Plinth::SystemException(system->GetErrorNumber(), "read").what();
    return failure.what();
}

}  // namespace

struct ContentTransfer::Part {
    uint64_t offset = 0;
    size_t length = 0;
    bool last = false;  // confirmed against the examined status once read
    std::unique_ptr<char[], ReturnBuffer> bytes;
    bool good = false;  // read whole (and, if last, confirmed)
};

// Threads: written on the response's loop before the first read; then only read, on the loop
// and on the I/O threads.
struct ContentTransfer::Source {
    Plinth::Ref<Plinth::System::File> file;
    const SourceTexts& texts;
    uint64_t size;
    std::string resource;
    Plinth::Ref<Plinth::Service::Logger> logger;
    struct stat examined {};
    bool isExamined = false;

    bool Stat(struct stat& status) const;
    // The source must be as it was examined.
    bool Unchanged() const;
    // Logs a size other than the expected one, as the source's failure.
    bool ReportSizeMismatch(int64_t actualSize) const;
    void ReportFailure(const Plinth::Exception& failure) const;
    // On an I/O thread or the loop.
    void ReadInto(Part& part) const;
};

bool ContentTransfer::Source::Stat(struct stat& status) const {
    if (::fstat(file->GetDescriptor(), &status) == 0)
        return true;
    ReportFailure(Plinth::SystemException(errno, "stat"));
    return false;
}

bool ContentTransfer::Source::Unchanged() const {
    struct stat now {};
    if (!Stat(now) || ReportSizeMismatch(now.st_size))
        return false;
    bool sameTime = now.st_mtim.tv_sec == examined.st_mtim.tv_sec &&
                    now.st_mtim.tv_nsec == examined.st_mtim.tv_nsec;
    bool sameChangeTime = now.st_ctim.tv_sec == examined.st_ctim.tv_sec &&
                          now.st_ctim.tv_nsec == examined.st_ctim.tv_nsec;
    // Unlinking the file (a copy evicted from the cache, a file replaced by rename) moves its
    // change time too, but leaves the open data alone: that is no reason to cut the response.
    bool linksChanged = now.st_nlink != examined.st_nlink;
    if (sameTime && (sameChangeTime || linksChanged || !texts.changeTimeTellsRewrites))
        return true;
    LogInternal(*logger, kLogError, std::string(texts.kind) + " for %1 changed while it was sent",
                resource);
    return false;
}

bool ContentTransfer::Source::ReportSizeMismatch(int64_t actualSize) const {
    auto actual = static_cast<uint64_t>(std::max<int64_t>(actualSize, 0));
    if (actual == size)
        return false;
    const char* comparison = actual < size ? " has less data %1 for %2 than expected size %3"
                                           : " has more data %1 for %2 than expected size %3";
    LogInternal(*logger, kLogError, std::string(texts.kind) + comparison, actual, resource, size);
    return true;
}

void ContentTransfer::Source::ReportFailure(const Plinth::Exception& failure) const {
    LogInternal(*logger, kLogError, texts.readFailure, file->GetPath(), resource,
                DescribeSourceFailure(failure));
}

void ContentTransfer::Source::ReadInto(Part& part) const {
    size_t got = 0;
    while (got < part.length) {
        ssize_t count = ::pread(file->GetDescriptor(), part.bytes.get() + got, part.length - got,
                                static_cast<off_t>(part.offset + got));
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0) {
            ReportFailure(Plinth::SystemException(errno, "read"));
            return;
        }
        if (count == 0)
            break;
        got += static_cast<size_t>(count);
    }
    if (got < part.length) {
        ReportSizeMismatch(static_cast<int64_t>(part.offset + got));
        return;
    }
    // Read after every byte sent before was read by the client: if the source is still as it
    // was examined, all of the response is that one version.
    part.good = !part.last || !isExamined || Unchanged();
}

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
                                 std::string resource, Plinth::Ref<Plinth::Service::Logger> logger,
                                 bool sourceMayHang)
    : stream(std::move(stream)),
      source(std::make_shared<Source>(
          Source{std::move(source), sourceTexts, size, std::move(resource), std::move(logger)})),
      size(size),
      budget(budget),
      sourceMayHang(sourceMayHang) {}

void ContentTransfer::CopyTo(Plinth::Ref<Plinth::System::File> cacheCopy,
                             WriteThrough::Settle settle) {
    copy = Plinth::MakeRef<WriteThrough>(source->file, std::move(cacheCopy), LastPartFrom(),
                                         source->resource, source->logger, std::move(settle));
}

void ContentTransfer::CheckAgainst(const struct stat& examinedStatus) {
    source->examined = examinedStatus;
    source->isExamined = true;
}

void ContentTransfer::Start(Finished whenFinished) {
    finished = std::move(whenFinished);
    if (copy)
        copy->Start();
    if (size == 0) {
        if (copy) {
            copy->Complete(nullptr, 0);
            copyCompleted = true;
        }
        return Finish(Outcome::kComplete);
    }
    if (!source->isExamined && !ExamineSource())
        return Finish(Outcome::kSourceFailed);
    if (!sourceMayHang && size >= kLargeContent) {
        // Without the larger room the transfer is only slower.
        ::setsockopt(stream->GetDescriptor(), SOL_SOCKET, SO_SNDBUF, &kLargeSendBuffer,
                     sizeof kLargeSendBuffer);
    }
    Continue();
}

uint64_t ContentTransfer::LastPartFrom() const {
    return size > kSentByCopy ? size - kSentByCopy : 0;
}

bool ContentTransfer::ExamineSource() {
    source->isExamined =
        source->Stat(source->examined) && !source->ReportSizeMismatch(source->examined.st_size);
    return source->isExamined;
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
    uint64_t lastFrom = LastPartFrom();
    if (sent < lastFrom && sourceMayHang) {
        Read(std::min(lastFrom - sent, kSentByCopy), false);
        return false;
    }
    if (sent == lastFrom) {
        // Bytes sent from the file's pages must have reached the client before the last part
        // is confirmed; bytes sent by copy are the client's already.
        if (sent > 0 && !sourceMayHang) {
            WaitThenReadLast();
        } else {
            Read(size - sent, true);
        }
        return false;
    }
    size_t length = static_cast<size_t>(std::min<uint64_t>(lastFrom - sent, kMaxStep));
    budget.Arm(*stream, "sending content");
    Plinth::Ref<ContentTransfer> self(this);
    stream->AsyncSendFile(source->file->GetDescriptor(), static_cast<int64_t>(sent), length,
                          [self](Plinth::System::Stream*, const Plinth::Exception* failure,
                                 size_t count) { self->SendFileDone(failure, count); });
    return true;
}

void ContentTransfer::SendFileDone(const Plinth::Exception* failure, size_t count) {
    if (failure == nullptr && count == 0) {  // the source ended early
        source->ReportSizeMismatch(static_cast<int64_t>(sent));
        return Finish(Outcome::kSourceFailed);
    }
    sent += count;
    if (!StillInBudget(failure))
        return;
    if (step.exchange(Step::kCompletedWhileIssuing, std::memory_order_acq_rel) != Step::kIssuing)
        Continue();
}

bool ContentTransfer::StillInBudget(const Plinth::Exception* failure) {
    bool spent = !budget.Spend();
    if (failure != nullptr) {
        Finish(ReportFailure(*failure));
        return false;
    }
    if (spent) {
        LogInternal(*source->logger, kLogError,
                    "Client too slow, took %1 seconds to receive %2 bytes", budget.SecondsUsed(),
                    sent);
        Finish(Outcome::kClientFailed);
        return false;
    }
    return true;
}

void ContentTransfer::WaitThenReadLast() {
    budget.Arm(*stream, "sending content");
    Plinth::Ref<ContentTransfer> self(this);
    stream->AsyncWaitDrained([self](Plinth::System::Stream*, const Plinth::Exception* failure) {
        if (self->StillInBudget(failure))
            self->Read(self->size - self->sent, true);
    });
}

void ContentTransfer::Read(uint64_t length, bool last) {
    auto part = std::make_shared<Part>();
    part->offset = sent;
    part->length = static_cast<size_t>(length);
    part->last = last;
    part->bytes.reset(spareBuffer ? spareBuffer.release() : new char[kSentByCopy]);
    if (!sourceMayHang) {
        source->ReadInto(*part);
        return PartRead(part);
    }
    Plinth::Ref<ContentTransfer> self(this);
    auto unanswered = [self](int64_t waitedUs) {
        LogInternal(*self->source->logger, kLogError,
                    "Storage did not answer reading %1 for %2 within %3 ms; closing the response",
                    self->source->file->GetPath(), self->source->resource, waitedUs / 1000);
        Statistics::Count(Statistics::Outcome::kDropped);
        self->Finish(Outcome::kSourceFailed);
    };
    std::shared_ptr<const Source> reading = source;
    if (!IoPool::Submit(
            source->file->GetPath(), [reading, part] { reading->ReadInto(*part); },
            [self, part] { self->PartRead(part); }, std::move(unanswered))) {
        LogInternal(*source->logger, kLogError,
                    "Every I/O thread is busy and the queue is full; closing the response for %1",
                    source->resource);
        Finish(Outcome::kSourceFailed);
    }
}

void ContentTransfer::PartRead(const std::shared_ptr<Part>& part) {
    if (!part->good)
        return Finish(Outcome::kSourceFailed);
    if (part->last && copy) {
        copy->Complete(part->bytes.get(), part->length);
        copyCompleted = true;
    }
    sending = part;
    budget.Arm(*stream, "sending content");
    Plinth::Ref<ContentTransfer> self(this);
    stream->AsyncWrite(part->bytes.get(), part->length,
                       [self, last = part->last, length = part->length](
                           Plinth::System::Stream*, const Plinth::Exception* failure) {
                           self->PartSent(failure, last, length);
                       });
}

void ContentTransfer::PartSent(const Plinth::Exception* failure, bool last, uint64_t length) {
    sending.reset();
    if (last && failure == nullptr) {
        // Every byte went out, however much of the budget the last write took.
        sent += length;
        return Finish(Outcome::kComplete);
    }
    if (!StillInBudget(failure))
        return;
    sent += length;
    Continue();
}

ContentTransfer::Outcome ContentTransfer::ReportFailure(const Plinth::Exception& failure) const {
    if (IsSocketFailure(failure)) {
        LogInternal(*source->logger, kLogError, "Write failed on %1: %2", stream.Get(), failure);
        return Outcome::kClientFailed;
    }
    source->ReportFailure(failure);
    return Outcome::kSourceFailed;
}

void ContentTransfer::Finish(Outcome outcome) {
    if (!finished)
        return;
    // A copy whose last part the response did not confirm is of no use.
    if (copy && !copyCompleted)
        copy->Abandon();
    copy.Reset();
    auto done = std::move(finished);
    finished = nullptr;
    done(outcome, sent);
}

}  // namespace Tessary
