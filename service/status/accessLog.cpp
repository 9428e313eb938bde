#include "service/status/accessLog.h"

#include <atomic>
#include <ctime>

#include "platform/plinth/log.h"

namespace Tessary::AccessLog {
namespace {

// Opened once and kept until the process ends, which it does without running destructors.
std::atomic<Plinth::Service::LineFile*> file{nullptr};

void AppendTime(std::string& line, std::chrono::system_clock::time_point when) {
    auto sinceEpoch =
        std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch());
    std::time_t seconds = static_cast<std::time_t>(sinceEpoch.count() / 1000000);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char text[40];
    size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    length +=
        static_cast<size_t>(std::snprintf(text + length, sizeof text - length, ".%06lldZ",
                                          static_cast<long long>(sinceEpoch.count() % 1000000)));
    line.append(text, length);
}

void AppendDuration(std::string& line, std::chrono::microseconds duration) {
    char text[32];
    int length = std::snprintf(text, sizeof text, "%lld.%06lld",
                               static_cast<long long>(duration.count() / 1000000),
                               static_cast<long long>(duration.count() % 1000000));
    line.append(text, static_cast<size_t>(length));
}

}  // namespace

std::string FormatLine(const Entry& entry) {
    std::string line;
    line.reserve(160 + entry.path.size());
    AppendTime(line, entry.end);
    if (entry.peer) {
        line += " pid=" + std::to_string(entry.peer->pid);
        line += " uid=" + std::to_string(entry.peer->uid);
    } else {
        line += " pid=- uid=-";
    }
    line += " outcome=";
    line += Statistics::OutcomeName(entry.outcome);
    line += " bytes=" + std::to_string(entry.bytes);
    line += " duration=";
    AppendDuration(line, entry.duration);
    line += " path=";
    if (entry.path.empty()) {
        line += '-';
    } else {
        Plinth::Service::Detail::AppendEscaped(line, entry.path);
    }
    line += '\n';
    return line;
}

void Open(const std::string& path) {
    if (path.empty())
        return;
    file.store(new Plinth::Service::LineFile(path), std::memory_order_release);
}

bool IsOn() {
    return file.load(std::memory_order_acquire) != nullptr;
}

void Write(const Entry& entry) {
    if (Plinth::Service::LineFile* sink = file.load(std::memory_order_acquire))
        sink->Append(FormatLine(entry));
}

void Flush() {
    if (Plinth::Service::LineFile* sink = file.load(std::memory_order_acquire))
        sink->Flush();
}

}  // namespace Tessary::AccessLog
