/*
 * Append copies each line into a shared buffer under one mutex, plus a second copy with its
 * priority prefix when the console is the journal. A writer thread, started by the constructor,
 * waits for the first line and then gathers more until a flush, a stop or a full batch ends the
 * wait. It then swaps both buffers out and writes them without the lock. Line counters let Flush
 * wait for exactly the lines appended before it. A file from AddFile is switched in only between
 * batches, so each batch goes to one file.
 */
#include "platform/plinth/logWriter.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <utility>

#include "platform/plinth/exception.h"
#include "platform/plinth/log.h"

namespace Plinth::Service::Internal {
namespace {

// A batch is written when it reaches this size or when its gathering time has passed since its
// first line, whichever comes first.
constexpr size_t kBatchBytes = 64 * 1024;
// Append checks this before adding, so one long line can take the buffer past it; the prefixed
// console copy is not counted.
constexpr size_t kMaxPendingBytes = 4 * 1024 * 1024;

void WriteAll(int descriptor, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // A partial write leaves `done` short, and the loop resumes from there.
        ssize_t count = ::write(descriptor, bytes.data() + done, bytes.size() - done);
        if (count > 0) {
            done += static_cast<size_t>(count);
        } else if (count < 0 && errno == EINTR) {
            continue;
        } else {
            return;  // nowhere left to report a failing log destination
        }
    }
}

// A whole decimal number and nothing else.
bool ParseNumber(std::string_view text, unsigned long long& value) {
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Requiring `end` to reach the text's end rejects trailing characters: "12a" parses 12 but
    // fails.
    return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

}  // namespace

bool NamesDescriptor(const char* journalStream, int descriptor) {
    if (journalStream == nullptr)
        return false;
    std::string_view value(journalStream);
    // Only the first colon splits: "8:12:3" leaves "12:3" for the inode, which then fails.
    size_t colon = value.find(':');
    unsigned long long device = 0;
    unsigned long long inode = 0;
    if (colon == std::string_view::npos || !ParseNumber(value.substr(0, colon), device) ||
        !ParseNumber(value.substr(colon + 1), inode)) {
        return false;
    }
    struct stat status {};
    // A failing fstat gives false, as does a match on only one of device and inode.
    return ::fstat(descriptor, &status) == 0 && status.st_dev == device && status.st_ino == inode;
}

std::string_view JournalPrefix(int level) {
    switch (level) {
        case kLogError:
            return "<3>";
        case kLogWarning:
            return "<4>";
        case kLogInfo:
            return "<6>";
        default:
            // Any other level gets "<2>" when numerically below kLogError, else "<7>".
            return level < kLogError ? "<2>" : "<7>";
    }
}

LogWriter& LogWriter::Instance() {
    // Never destroyed: logging runs until _exit. The variable is read once, before the
    // service starts any child that could change what standard error is.
    static LogWriter* writer =
        new LogWriter(STDERR_FILENO, NamesDescriptor(std::getenv("JOURNAL_STREAM"), STDERR_FILENO));
    return *writer;
}

LogWriter::LogWriter(int console, bool consoleIsJournal, std::chrono::milliseconds gatherTime)
    : console(console), consoleIsJournal(consoleIsJournal), gatherTime(gatherTime) {
    // Started in the body, after every field that Run reads has been initialised.
    writer = std::thread([this] {
        pthread_setname_np(pthread_self(), "tessad-log");
        Run();
    });
}

LogWriter::~LogWriter() {
    {
        std::lock_guard<std::mutex> guard(lock);
        // Set under the lock so Run's wait predicate cannot miss it; Run returns only once pending
        // is empty, so remaining lines are written before join returns.
        stopping = true;
        wake.notify_one();
    }
    writer.join();
    // A file added after the last batch was never adopted, so replacementFile is closed too.
    for (int descriptor : {replacementFile, fileDescriptor}) {
        if (descriptor >= 0)
            ::close(descriptor);
    }
}

void LogWriter::Append(int level, std::string_view line) {
    std::unique_lock<std::mutex> guard(lock);
    // Woken by Run's notify_all after each batch.
    drained.wait(guard, [this] { return pending.size() < kMaxPendingBytes; });
    bool wasEmpty = pending.empty();
    pending.append(line);
    if (consoleIsJournal)
        pendingConsole.append(JournalPrefix(level)).append(line);
    ++appendedLines;
    // writerWaiting stays true through both of Run's waits: the first line ends the first, a full
    // batch ends the gathering early, and other appends rely on the gather timeout.
    if (writerWaiting && (wasEmpty || pending.size() >= kBatchBytes))
        wake.notify_one();
}

void LogWriter::AddFile(const std::string& path) {
    int descriptor = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (descriptor < 0)
        throw SystemException(errno, "Failed to open log file " + path);
    // Lines appended before this call are written to the previous destination before the new file
    // is installed.
    Flush();
    std::lock_guard<std::mutex> guard(lock);
    if (replacementFile >= 0)
        ::close(replacementFile);
    replacementFile = descriptor;
}

void LogWriter::Flush() {
    std::unique_lock<std::mutex> guard(lock);
    // A snapshot, so lines appended during the wait do not extend it.
    uint64_t target = appendedLines;
    if (writtenLines >= target)
        return;
    // Ends Run's gathering wait early, so Flush does not wait out gatherTime.
    flushRequested = true;
    wake.notify_one();
    drained.wait(guard, [&] { return writtenLines >= target; });
}

void LogWriter::Run() {
    std::string batch;
    std::string consoleBatch;
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
        writerWaiting = true;
        wake.wait(guard, [this] { return !pending.empty() || stopping; });
        wake.wait_for(guard, gatherTime, [this] {
            return flushRequested || stopping || pending.size() >= kBatchBytes;
        });
        writerWaiting = false;
        if (pending.empty() && stopping)
            return;
        flushRequested = false;
        // Swapping hands pending the cleared batch string, whose capacity is reused.
        batch.swap(pending);
        consoleBatch.swap(pendingConsole);
        // Captured with the swap, so writtenLines counts exactly the lines written so far.
        uint64_t lines = appendedLines;
        AdoptReplacementFile();
        guard.unlock();
        // Without a journal, pendingConsole stays empty and the console gets the file's bytes.
        WriteBatch(batch, consoleIsJournal ? consoleBatch : batch);
        batch.clear();
        consoleBatch.clear();
        guard.lock();
        writtenLines = lines;
        // notify_all, because flushers and appenders blocked on a full buffer share this variable.
        drained.notify_all();
    }
}

void LogWriter::AdoptReplacementFile() {
    if (replacementFile < 0)
        return;
    if (fileDescriptor >= 0)
        ::close(fileDescriptor);
    fileDescriptor = std::exchange(replacementFile, -1);
}

void LogWriter::WriteBatch(const std::string& fileBatch, const std::string& consoleBatch) const {
    if (console != kNoConsole)
        WriteAll(console, consoleBatch);
    if (fileDescriptor >= 0)
        WriteAll(fileDescriptor, fileBatch);
}

}  // namespace Plinth::Service::Internal
