// Moves a response's content from an open file to the client's stream. What is presented as
// complete is one version of the file: the socket queues bytes sent from a file as references
// to the file's pages, which still change with the file until the client has read them. So
// small content is read once and written by copy, and larger content goes from the kernel's
// pages to the socket (without a copy through user space) except for a last part that is held
// back until the client has read everything before it and the file is confirmed unchanged
// since it was examined; that part then goes by copy. The same bytes can be written through to
// a cache copy. The transfer keeps the response's write budget. What a finished or failed
// transfer means for the request is the request's affair.
#pragma once

#include <sys/stat.h>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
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
    // Once the client has read every byte sent from the file's pages, sends the rest by copy.
    void WaitThenSendRest();
    void SendRest();
    void RestSent(const Plinth::Exception* failure);
    // Logs a failure as the socket's or the source's, and says which it was.
    Outcome ReportFailure(const Plinth::Exception& failure);
    void CopyToCache(uint64_t offset, size_t count);
    void WriteToCache(const char* bytes, size_t count);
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
    std::unique_ptr<char[]> rest;  // the last bytes, read, while they are written
    std::string resource;
    Plinth::Ref<Plinth::Service::Logger> logger;
    Events events;
    std::atomic<Step> step{Step::kIdle};
};

}  // namespace Tessary
