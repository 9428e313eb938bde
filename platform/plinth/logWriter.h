// Internal to the framework: the one background writer behind every logger. Callers append
// finished lines under a short lock; the writer gathers them and writes each batch with one
// system call per destination, so logging costs request threads no wake-up or write of their
// own. The buffer is bounded: a caller that finds it full waits, so no line is ever lost.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace Plinth::Service::Internal {

// Whether a JOURNAL_STREAM value ("device:inode", as the service manager sets it) names the
// file open on `descriptor`. False for no value or one that is malformed.
bool NamesDescriptor(const char* journalStream, int descriptor);

// The sd-daemon priority prefix ("<3>" ...) for a line of this level.
std::string_view JournalPrefix(int level);

class LogWriter {
  public:
    // Standard error, prefixed for the journal when JOURNAL_STREAM names it.
    static LogWriter& Instance();

    static constexpr int kNoConsole = -1;

    // A batch is written once it has gathered this long since its first line (or is large).
    static constexpr std::chrono::milliseconds kDefaultGatherTime{2};

    // Every line goes to `console` (unless it is kNoConsole); with `consoleIsJournal`, each with
    // the priority prefix of its level, which tells the journal the line's priority. Files never
    // get the prefix.
    LogWriter(int console, bool consoleIsJournal,
              std::chrono::milliseconds gatherTime = kDefaultGatherTime);
    ~LogWriter();
    LogWriter(const LogWriter&) = delete;
    LogWriter& operator=(const LogWriter&) = delete;

    // `line` ends with its newline.
    void Append(int level, std::string_view line);
    // Adds a file that receives every line from now on (appending). Throws SystemException.
    void AddFile(const std::string& path);
    // Returns once every line appended before the call has been written.
    void Flush();
    bool ConsoleIsJournal() const noexcept { return consoleIsJournal; }

  private:
    void Run();
    // Writer thread only, lock held: switches to a file that AddFile opened.
    void AdoptReplacementFile();
    void WriteBatch(const std::string& fileBatch, const std::string& consoleBatch) const;

    const int console;
    const bool consoleIsJournal;
    const std::chrono::milliseconds gatherTime;
    std::mutex lock;
    std::condition_variable wake;     // the writer waits here for lines or a flush request
    std::condition_variable drained;  // flushers and callers facing a full buffer wait here
    std::string pending;
    std::string pendingConsole;  // the same lines with their prefixes, for a journal console
    uint64_t appendedLines = 0;
    uint64_t writtenLines = 0;
    bool writerWaiting = false;
    bool flushRequested = false;
    bool stopping = false;
    int replacementFile = -1;  // opened by AddFile, not yet in use
    int fileDescriptor = -1;   // touched by the writer thread only
    std::thread writer;
};

}  // namespace Plinth::Service::Internal
