#include "platform/plinth/logWriter.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

#include "platform/plinth/exception.h"

namespace Plinth::Service::Internal {
namespace {

// A batch is written when it reaches this size or when this long has passed since its first
// line, whichever comes first.
constexpr size_t kBatchBytes = 64 * 1024;
constexpr auto kGatherTime = std::chrono::milliseconds(2);
constexpr size_t kMaxPendingBytes = 4 * 1024 * 1024;

void WriteAll(int descriptor, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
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

}  // namespace

LogWriter& LogWriter::Instance() {
    static LogWriter* writer = new LogWriter();  // never destroyed: logging runs until _exit
    return *writer;
}

LogWriter::LogWriter() {
    std::thread([this] {
        pthread_setname_np(pthread_self(), "tessad-log");
        Run();
    }).detach();
}

void LogWriter::Append(std::string_view line) {
    std::unique_lock<std::mutex> guard(lock);
    drained.wait(guard, [this] { return pending.size() < kMaxPendingBytes; });
    bool wasEmpty = pending.empty();
    pending.append(line);
    ++appendedLines;
    if (writerWaiting && (wasEmpty || pending.size() >= kBatchBytes))
        wake.notify_one();
}

void LogWriter::AddFile(const std::string& path) {
    int descriptor = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (descriptor < 0)
        throw SystemException(errno, "Failed to open log file " + path);
    Flush();
    std::lock_guard<std::mutex> guard(lock);
    if (replacementFile >= 0)
        ::close(replacementFile);
    replacementFile = descriptor;
}

void LogWriter::Flush() {
    std::unique_lock<std::mutex> guard(lock);
    uint64_t target = appendedLines;
    if (writtenLines >= target)
        return;
    flushRequested = true;
    wake.notify_one();
    drained.wait(guard, [&] { return writtenLines >= target; });
}

void LogWriter::Run() {
    std::string batch;
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
        writerWaiting = true;
        wake.wait(guard, [this] { return !pending.empty(); });
        wake.wait_for(guard, kGatherTime,
                      [this] { return flushRequested || pending.size() >= kBatchBytes; });
        writerWaiting = false;
        flushRequested = false;
        batch.swap(pending);
        uint64_t lines = appendedLines;
        AdoptReplacementFile();
        guard.unlock();
        WriteBatch(batch);
        batch.clear();
        guard.lock();
        writtenLines = lines;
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

void LogWriter::WriteBatch(const std::string& batch) const {
    WriteAll(STDERR_FILENO, batch);
    if (fileDescriptor >= 0)
        WriteAll(fileDescriptor, batch);
}

}  // namespace Plinth::Service::Internal
