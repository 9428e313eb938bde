// Internal to the framework: the one background writer behind every logger. Callers append
// finished lines under a short lock; the writer gathers them and writes each batch with one
// system call per destination, so logging costs request threads no wake-up or write of their
// own. The buffer is bounded: a caller that finds it full waits, so no line is ever lost.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace Plinth::Service::Internal {

class LogWriter {
  public:
    static LogWriter& Instance();

    void Append(std::string_view line);
    // Adds a file that receives every line from now on (appending). Throws SystemException.
    void AddFile(const std::string& path);
    // Returns once every line appended before the call has been written.
    void Flush();

  private:
    LogWriter();
    void Run();
    // Writer thread only, lock held: switches to a file that AddFile opened.
    void AdoptReplacementFile();
    void WriteBatch(const std::string& batch) const;

    std::mutex lock;
    std::condition_variable wake;     // the writer waits here for lines or a flush request
    std::condition_variable drained;  // flushers and callers facing a full buffer wait here
    std::string pending;
    uint64_t appendedLines = 0;
    uint64_t writtenLines = 0;
    bool writerWaiting = false;
    bool flushRequested = false;
    int replacementFile = -1;  // opened by AddFile, not yet in use
    int fileDescriptor = -1;   // touched by the writer thread only
};

}  // namespace Plinth::Service::Internal
