// Moves a response's content from an open file to the client's stream. What is presented as
// complete is one version of the file: the socket queues bytes sent from a file as references
// to the file's pages, which still change with the file until the client has read them. So
// the content's last part (all of small content) is read and written by copy, once the client
// has read everything before it and the file is confirmed unchanged since it was examined; what
// comes before goes from the kernel's pages to the socket, without a copy through user space.
// A source on storage that can hang is instead read a part at a time on the I/O threads and
// written by copy, each read bounded like every storage wait (see ioPool.h). The same bytes can
// be written through to a cache copy (writeThrough.h), which never holds the response. The
// transfer keeps the response's write budget. What a finished or failed transfer means for the
// request is the request's affair.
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
#include "service/request/writeThrough.h"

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
    const char* readFailure;  // %1 the file, %2 resource, %3 failure
    // A change time that moved means a rewrite (one that may have kept the modification time).
    // Not so for a cache copy: the cache moves it whenever a hit refreshes the access time, and
    // only the cache writes copies, each once, before naming it.
    bool changeTimeTellsRewrites;
};
inline constexpr SourceTexts kCacheSource{
    "Cache file", "Failed to read cache file %1 for resource %2: %3", false};
inline constexpr SourceTexts kDatastoreSource{
    "Content file", "Failed to read content file %1 for resource %2: %3", true};

// Threads: the response's loop (one at a time); reads of a source that may hang run on the I/O
// threads and touch only their own part.
class ContentTransfer final : public Plinth::ObjectImpl {
  public:
    enum class Outcome {
        kComplete,      // every byte went out
        kSourceFailed,  // the file could not be read (in time), or it changed under the transfer
        kClientFailed,  // the socket failed, timed out, or the budget ran out
    };
    // Called exactly once: how the transfer ended and how many bytes went out.
    using Finished = std::function<void(Outcome outcome, uint64_t bytesSent)>;

    // sourceTexts must outlive the transfer (one of the constants above). `sourceMayHang`: the
    // source's reads go to the I/O threads.
    ContentTransfer(Plinth::Ref<Plinth::System::Stream> stream,
                    Plinth::Ref<Plinth::System::File> source, const SourceTexts& sourceTexts,
                    uint64_t size, WriteBudget budget, std::string resource,
                    Plinth::Ref<Plinth::Service::Logger> logger, bool sourceMayHang);

    // Also writes every byte sent to this copy, which must be empty and open for writing;
    // `settle` says (on a copy thread) whether the copy came out whole.
    void CopyTo(Plinth::Ref<Plinth::System::File> copy, WriteThrough::Settle settle);
    // The source's status taken when it was opened, before any of it was read: the content is
    // checked against it. Without it, content that can change under the transfer is checked
    // against the status taken when the transfer starts.
    void CheckAgainst(const struct stat& examinedStatus);
    void Start(Finished finished);

  private:
    ~ContentTransfer() override = default;

    // One read of the source and what came of it.
    struct Part;
    enum class Step { kIdle, kIssuing, kCompletedWhileIssuing };

    // What reading the source and checking it need (source, its status as examined, names
    // for the log), shared with reads on the I/O threads.
    struct Source;

    // Takes the source's status that the content is checked against.
    bool ExamineSource();
    // Where the part that is read and confirmed before it is sent begins.
    uint64_t LastPartFrom() const;
    // Issues steps for as long as the socket completes them at once, without recursing.
    void Continue();
    // False when the transfer goes on elsewhere (or ended) instead of issuing a send.
    bool IssueStep();
    void SendFileDone(const Plinth::Exception* failure, size_t count);
    // Once the client has read every byte sent from the file's pages, reads the last part.
    void WaitThenReadLast();
    void Read(uint64_t length, bool last);
    void PartRead(const std::shared_ptr<Part>& part);
    void PartSent(const Plinth::Exception* failure, bool last, uint64_t length);
    // The budget's verdict after a write; false when the transfer ended.
    bool StillInBudget(const Plinth::Exception* failure);
    // Logs a failure as the socket's or the source's, and says which it was.
    Outcome ReportFailure(const Plinth::Exception& failure) const;
    void Finish(Outcome outcome);

    Plinth::Ref<Plinth::System::Stream> stream;
    // A read stuck in storage holds only this, never the transfer: when the bound ends the
    // response, the transfer and the connection go at once.
    std::shared_ptr<Source> source;
    const uint64_t size;
    uint64_t sent = 0;
    WriteBudget budget;
    const bool sourceMayHang;
    std::shared_ptr<Part> sending;  // the part being written
    Plinth::Ref<WriteThrough> copy;
    bool copyCompleted = false;
    Finished finished;
    std::atomic<Step> step{Step::kIdle};
};

}  // namespace Tessary
