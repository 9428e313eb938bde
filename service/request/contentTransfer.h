// Moves a response's content from an open file to the client's stream. What is presented as
// complete is one version of the file: the socket queues bytes sent from a file as references
// to the file's pages, which still change with the file until the client has read them. So
// small content is read once and written by copy, and larger content goes from the kernel's
// pages to the socket (without a copy through user space) except for a last part that is held
// back until the client has read everything before it and the file is confirmed unchanged
// since it was examined; that part then goes by copy. The same bytes can be written through to
// a cache copy: what comes before the held-back part on a copy thread while it is sent, the
// held-back part once both are done, so that the check before it covers the copy too. The
// transfer keeps the response's write budget. What a finished or failed transfer means for the
// request is the request's affair.
#pragma once

#include <sys/stat.h>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/plinth/file.h"
#include "platform/plinth/log.h"
#include "platform/plinth/object.h"
#include "platform/plinth/stream.h"

namespace Tessary {

// The time one response may spend in writes: each write at most 60 s without progress, all
// of them together at most 300 s.
class WriteBudget {
  public:
    static constexpr int64_t kTotalUs = 300'000'000;
    static constexpr int64_t kPerWriteUs = 60'000'000;

    // Sets the stream's time-out for the next write and starts that write's clock.
    void Arm(Plinth::System::Stream& stream, const char* description);
    // Adds the finished write's time; false once the whole budget is spent.
    bool Spend();
    int64_t SecondsUsed() const { return writeTime / 1'000'000; }

  private:
    int64_t writeStart = 0;
    int64_t writeTime = 0;
};

// What a transfer knows of its source's kind: how log lines name it, and what tells a change.
struct SourceTexts {
    const char* kind;         // starts the size and change messages
    const char* readFailure;  // %1 resource, %2 failure
    // A change time that moved means a rewrite (one that may have kept the modification time).
    // Not so for a cache copy: the cache moves it whenever a hit refreshes the access time, and
    // only the cache writes copies, each once, before naming it.
    bool changeTimeTellsRewrites;
};
inline constexpr SourceTexts kCacheSource{
    "Cache file", "Failed to read content from cache file for resource %1: %2", false};
inline constexpr SourceTexts kDatastoreSource{
    "Content file", "Failed to read content from content file for resource %1: %2", true};

class ContentTransfer final : public Plinth::ObjectImpl {
  public:
    enum class Outcome {
        kComplete,      // every byte went out
        kSourceFailed,  // the file could not be read, or it changed under the transfer
        kClientFailed,  // the socket failed, timed out, or the budget ran out
    };
    // What the transfer tells its owner. copyFailed: the cache copy could not take the bytes and
    // is no longer written (the client still gets them). finished, exactly once: how the
    // transfer ended and how many bytes went out.
    struct Events {
        std::function<void()> copyFailed;
        std::function<void(Outcome outcome, uint64_t bytesSent)> finished;
    };

    // sourceTexts must outlive the transfer (one of the constants above).
    ContentTransfer(Plinth::Ref<Plinth::System::Stream> stream,
                    Plinth::Ref<Plinth::System::File> source, const SourceTexts& sourceTexts,
                    uint64_t size, WriteBudget budget, std::string resource,
                    Plinth::Ref<Plinth::Service::Logger> logger);

    // Also writes every byte sent to this copy, which must be empty and open for writing.
    void WriteThrough(Plinth::Ref<Plinth::System::File> copy);
    // The source's status taken when it was opened, before any of it was read: the content is
    // checked against it. Without it, content that can change under the transfer is checked
    // against the status taken when the transfer starts.
    void CheckAgainst(const struct stat& examinedStatus);
    void Start(Events events);

  private:
    ~ContentTransfer() override = default;

    enum class Step { kIdle, kIssuing, kCompletedWhileIssuing };

    bool StatSource(struct stat& status);
    // Takes the source's status that the content is checked against.
    bool ExamineSource();
    // The source must be as it was examined.
    bool CheckSourceUnchanged();
    // Logs a size other than the expected one, as the source's failure.
    bool ReportSizeMismatch(int64_t actualSize);
    // Where the bytes sent from the file's pages end and the held-back part begins.
    uint64_t HeldBackFrom() const;
    // Issues steps for as long as the socket completes them at once, without recursing.
    void Continue();
    // False when the transfer ended instead of issuing a step.
    bool IssueStep();
    void StepDone(const Plinth::Exception* failure, size_t count);
    // Once the client has read every byte sent from the file's pages, and the copy has every
    // byte before the rest, sends the rest by copy.
    void WaitThenSendRest();
    void SendRest();
    void RestSent(const Plinth::Exception* failure);
    // Logs a failure as the socket's or the source's, and says which it was.
    Outcome ReportFailure(const Plinth::Exception& failure);

    // The copy of what comes before the held-back part, on a copy thread, a step at a time.
    void StartCopying();
    void CopyStep();
    // False when the copy failed (and was given up).
    bool CopyNextPart();
    // The copy thread is done, whether the copy is whole, failed or was stopped.
    void CopyingEnded();
    // Where the sending meets the copying: true when the copying is over and the sending goes
    // on at once; otherwise the copy thread has it go on (or end as given) once it is over.
    bool JoinCopying(std::optional<Outcome> sendingEnded);
    void Resume();
    void WriteToCache(const char* bytes, size_t count);
    void LogCopyFailure(const Plinth::Exception& failure);
    void CopyFailed(const Plinth::Exception& failure);
    void Finish(Outcome outcome);

    Plinth::Ref<Plinth::System::Stream> stream;
    Plinth::Ref<Plinth::System::File> source;
    Plinth::Ref<Plinth::System::File> copy;
    const SourceTexts& texts;
    uint64_t size;
    uint64_t sent = 0;
    WriteBudget budget;
    struct stat sourceExamined {};
    bool examined = false;
    // Gives a buffer for the last bytes back to the thread's spare.
    struct ReturnRestBuffer {
        void operator()(char* buffer) const;
    };
    std::unique_ptr<char[], ReturnRestBuffer> rest;  // the last bytes, read, while they are written
    uint64_t copied = 0;                             // by the copy thread
    bool copyGivenUp = false;  // by the copy thread: the owner is told after the join

    // Between the sending and the copy thread.
    std::mutex joinLock;
    bool copying = false;               // a copy step is queued or runs
    bool sendingWaits = false;          // the sending came to the join first
    std::optional<Outcome> endedEarly;  // how the sending ended before the held-back part
    std::string resource;
    Plinth::Ref<Plinth::Service::Logger> logger;
    Events events;
    std::atomic<Step> step{Step::kIdle};
};

}  // namespace Tessary
