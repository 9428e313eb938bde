// Moves a response's content from an open file to the client's stream. The bytes go from the
// kernel's pages to the socket without a copy through user space, in as large steps as the
// socket takes, and the same bytes can be written through to a cache copy, again inside the
// kernel. The transfer keeps the response's write budget and checks its source before the last
// bytes go out, so that a file that changes under it never reaches the client as a complete
// response. What a finished or failed transfer means for the request is the request's affair.
#pragma once

#include <sys/stat.h>
#include <atomic>
#include <cstdint>
#include <functional>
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

// How log lines name a transfer's source.
struct SourceTexts {
    const char* kind;         // starts the size and change messages
    const char* readFailure;  // %1 resource, %2 failure
};
inline constexpr SourceTexts kCacheSource{
    "Cache file", "Failed to read content from cache file for resource %1: %2"};
inline constexpr SourceTexts kDatastoreSource{
    "Content file", "Failed to read content from content file for resource %1: %2"};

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
    void Start(Events events);

  private:
    ~ContentTransfer() override = default;

    enum class Step { kIdle, kIssuing, kCompletedWhileIssuing };

    bool StatSource(struct stat& status);
    // Takes the source's status that the last step is checked against.
    bool ExamineSource();
    // Before a step after the first: examines the source if that is still to be done, and
    // before the last bytes checks that it is as it was examined.
    bool CheckBeforeStep(size_t length);
    // Before the last bytes: the source must be as it was when the transfer started.
    bool CheckSourceUnchanged();
    // Logs a size other than the expected one, as the source's failure.
    bool ReportSizeMismatch(int64_t actualSize);
    // Issues steps for as long as the socket completes them at once, without recursing.
    void Continue();
    // False when the transfer ended instead of issuing a step.
    bool IssueStep();
    void StepDone(const Plinth::Exception* failure, size_t count);
    // Logs a failure as the socket's or the source's, and says which it was.
    Outcome ReportFailure(const Plinth::Exception& failure);
    void CopyToCache(uint64_t offset, size_t count);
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
    std::string resource;
    Plinth::Ref<Plinth::Service::Logger> logger;
    Events events;
    std::atomic<Step> step{Step::kIdle};
};

}  // namespace Tessary
