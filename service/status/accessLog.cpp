/*
 * Formats one access-log line per Entry and appends it to a LineFile. The file pointer is stored
 * with release ordering and loaded with acquire ordering, so a thread sees either no file or a
 * fully built one. Each thread caches the worded date for the current second.
 */
#include "service/status/accessLog.h"

#include <atomic>
#include <cstdint>
#include <ctime>

#include "platform/plinth/log.h"
#include "platform/plinth/stringUtil.h"

namespace Tessary::AccessLog {
namespace {

// Opened once and kept until the process ends, which it does without running destructors.
std::atomic<Plinth::Service::LineFile*> file{nullptr};

// Microseconds as six digits, after a point.
void AppendFraction(std::string& line, int64_t microseconds) {
    // Fills digits from the right and leaves leading zeros: 4500 µs gives ".004500"; the loop
    // stops once the value reaches 0.
    char text[7] = {'.', '0', '0', '0', '0', '0', '0'};
    for (int digit = 6; digit > 0 && microseconds > 0; --digit, microseconds /= 10)
        text[digit] = static_cast<char>('0' + microseconds % 10);
    // Appends all seven characters; the array has no terminator.
    line.append(text, sizeof text);
}

void AppendTime(std::string& line, std::chrono::system_clock::time_point when) {
    auto sinceEpoch =
        std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch());
    auto seconds = static_cast<std::time_t>(sinceEpoch.count() / 1000000);
    // Requests come many to a second: each thread words the date and time once per second.
    thread_local std::time_t wordedSecond = -1;
    thread_local char worded[32];
    thread_local size_t wordedLength = 0;
    // The cached text is reused until the second changes, so strftime runs at most once per second
    // on each thread.
    if (seconds != wordedSecond) {
        std::tm utc{};
        ::gmtime_r(&seconds, &utc);
        wordedLength = std::strftime(worded, sizeof worded, "%Y-%m-%dT%H:%M:%S", &utc);
        wordedSecond = seconds;
    }
    line.append(worded, wordedLength);
    // For example, 1700000000123456 µs since the epoch gives the worded second followed by
    // ".123456".
    AppendFraction(line, sinceEpoch.count() % 1000000);
    line += 'Z';
}

void AppendDuration(std::string& line, std::chrono::microseconds duration) {
    // Whole seconds, then the fraction: 85 µs gives "0.000085".
    Plinth::StringUtil::AppendDecimal(line, duration.count() / 1000000);
    AppendFraction(line, duration.count() % 1000000);
}

}  // namespace

std::string FormatLine(const Entry& entry) {
    std::string line;
    line.reserve(160 + entry.path.size());
    AppendTime(line, entry.end);
    if (entry.peer) {
        line += " pid=";
        Plinth::StringUtil::AppendDecimal(line, entry.peer->pid);
        line += " uid=";
        Plinth::StringUtil::AppendDecimal(line, entry.peer->uid);
    } else {
        // Dashes keep the same fields on every line when the peer is unknown.
        line += " pid=- uid=-";
    }
    line += " outcome=";
    line += Statistics::OutcomeName(entry.outcome);
    line += " bytes=";
    Plinth::StringUtil::AppendDecimal(line, entry.bytes);
    line += " duration=";
    AppendDuration(line, entry.duration);
    line += " path=";
    // An empty path prints "-" so the last field is never blank.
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
