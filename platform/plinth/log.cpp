/*
 * Formats and dispatches log lines. LogInternal checks the level; Write chooses a per-thread
 * buffer; WriteLine builds "time level [name] message" and hands the line to the process-wide
 * LogWriter. A logger made by CreateLogger stores the inherit marker, so GetLevel walks up to the
 * first logger with a level of its own, ending at Root, which starts at info. Every argument goes
 * through AppendFormatted and AppendEscaped, which cut and escape it. LineFile reuses LogWriter
 * through an instance of its own.
 */
#include "platform/plinth/log.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/plinth/exception.h"
#include "platform/plinth/logWriter.h"

namespace Plinth::Service {
namespace {

// Stored as a child's level so that GetLevel goes on to the parent.
constexpr int kInheritLevel = -1;
constexpr int kDefaultLevel = kLogInfo;

const char* LevelName(int level) {
    switch (level) {
        case kLogError:
            return "error";
        case kLogWarning:
            return "warning";
        case kLogInfo:
            return "info";
        case kLogVerbose:
            return "verbose";
        case kLogDebug:
            return "debug";
        default:
            // Levels without a name still get one: 2 reads "critical", 8 reads "trace".
            return level < kLogError ? "critical" : "trace";
    }
}

// "2026-03-01T12:00:05.123+01:00 ": local time, recomputed from scratch once a second per thread
// because converting to local time takes a process-wide lock.
void AppendTimestamp(std::string& line) {
    thread_local time_t cachedSecond = -1;
    thread_local char cachedPrefix[32];
    thread_local char cachedZone[8];
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_sec != cachedSecond) {
        tm local{};
        localtime_r(&now.tv_sec, &local);
        strftime(cachedPrefix, sizeof cachedPrefix, "%Y-%m-%dT%H:%M:%S", &local);
        char zone[8];
        strftime(zone, sizeof zone, "%z", &local);  // +hhmm
        // Turns "+0100" into "+01:00": three characters, a colon, then the two minute digits.
        std::snprintf(cachedZone, sizeof cachedZone, "%.3s:%.2s", zone, zone + 3);
        cachedSecond = now.tv_sec;
    }
    // Always three digits: tv_nsec 7000000 gives millis 7 and ".007".
    auto millis = static_cast<int>(now.tv_nsec / 1000000);
    const char fraction[] = {'.', static_cast<char>('0' + millis / 100),
                             static_cast<char>('0' + millis / 10 % 10),
                             static_cast<char>('0' + millis % 10)};
    line.append(cachedPrefix).append(fraction, sizeof fraction).append(cachedZone).push_back(' ');
}

// Trivially destructible, so it can still be read after the thread's LineBuffer has been
// destroyed.
thread_local bool lineBufferDestroyed = false;

struct LineBuffer {
    std::string text;
    ~LineBuffer() { lineBufferDestroyed = true; }
};

// A table rather than comparisons: the scan runs over every argument of every line.
constexpr std::array<bool, 256> kNeedsEscape = [] {
    std::array<bool, 256> table{};
    for (size_t byte = 0; byte < table.size(); ++byte)
        table[byte] = byte < 0x20 || byte >= 0x7f || byte == '\\';
    return table;
}();

bool NeedsEscape(char c) {
    return kNeedsEscape[static_cast<unsigned char>(c)];
}

void AppendEscapedByte(std::string& out, char c) {
    static constexpr char kHexDigits[] = "0123456789abcdef";
    switch (c) {
        case '\n':
            out.append("\\n");
            return;
        case '\r':
            out.append("\\r");
            return;
        case '\t':
            out.append("\\t");
            return;
        case '\\':
            out.append("\\\\");
            return;
        default:
            auto byte = static_cast<unsigned char>(c);
            // Any other escaped byte gets two lowercase hex digits: NUL becomes "\x00", 0xc3
            // becomes "\xc3".
            const char escaped[] = {'\\', 'x', kHexDigits[byte >> 4], kHexDigits[byte & 0xf]};
            out.append(escaped, sizeof escaped);
    }
}

}  // namespace

Logger::Logger(std::string name, Ref<Logger> parent, int level)
    : name(std::move(name)), parent(std::move(parent)), ownLevel(level) {}

Logger& Logger::Root() {
    // Created once under the thread-safe local-static rule and never deleted; the extra reference
    // keeps Ref holders from freeing it, so loggers can write during static destruction.
    static Logger* root = [] {
        auto* logger = new Logger("tessad", nullptr, kDefaultLevel);
        logger->IncRef();  // the process keeps its root logger for good
        return logger;
    }();
    return *root;
}

Ref<Logger> Logger::CreateLogger(const std::string& childName) {
    // The child holds a reference to this logger, which therefore lives as long as any child.
    return Ref<Logger>(new Logger(childName, Ref<Logger>(this), kInheritLevel));
}

int Logger::GetLevel() const noexcept {
    const Logger* logger = this;
    int level = logger->ownLevel.load(std::memory_order_relaxed);
    // With a grandchild and a child that both inherit and a root at 5, this returns 5; SetLevel(7)
    // on the child makes the grandchild 7. Relaxed loads order nothing else.
    while (level == kInheritLevel && logger->parent) {
        logger = logger->parent.Get();
        level = logger->ownLevel.load(std::memory_order_relaxed);
    }
    return level;
}

void Logger::Write(int level, std::string_view format, const std::string_view* args,
                   int count) const {
    // Each thread formats into its own buffer, which keeps its capacity from line to line; a
    // line logged after the thread's buffer is gone (by a destructor that runs at exit) gets a
    // buffer of its own.
    if (lineBufferDestroyed) {
        std::string line;
        WriteLine(line, level, format, args, count);
        return;
    }
    thread_local LineBuffer buffer;
    WriteLine(buffer.text, level, format, args, count);
}

void Logger::WriteLine(std::string& line, int level, std::string_view format,
                       const std::string_view* args, int count) const {
    // Clearing keeps the buffer's capacity for the next line.
    line.clear();
    AppendTimestamp(line);
    line.append(LevelName(level)).append(" [").append(name).append("] ");
    Detail::AppendFormatted(line, format, args, count);
    line.push_back('\n');
    Internal::LogWriter::Instance().Append(level, line);
}

void ConfigureLogSinks(const std::string& filePath) {
    // An empty path adds no file.
    if (!filePath.empty())
        Internal::LogWriter::Instance().AddFile(filePath);
}

void FlushLogs() {
    Internal::LogWriter::Instance().Flush();
}

// A writer apart from the process one, with no console output, gathering lines for kGatherTime.
LineFile::LineFile(const std::string& path)
    : writer(std::make_unique<Internal::LogWriter>(Internal::LogWriter::kNoConsole, false,
                                                   kGatherTime)) {
    writer->AddFile(path);
}

LineFile::~LineFile() = default;

void LineFile::Append(std::string_view line) {
    writer->Append(kLogInfo, line);
}

void LineFile::Flush() {
    writer->Flush();
}

std::string_view StandardErrorPrefix(int level) {
    return Internal::LogWriter::Instance().ConsoleIsJournal() ? Internal::JournalPrefix(level)
                                                              : std::string_view();
}

namespace Detail {

void AppendErrno(std::string& out, int errorNumber) {
    char buffer[256];
    // The GNU form may return a static string instead of filling buffer, so its return value is
    // used.
    const char* text = strerror_r(errorNumber, buffer, sizeof buffer);
    out.append(text).append(" (").append(std::to_string(errorNumber)).append(")");
}

void AppendException(std::string& out, const std::exception* error) {
    if (error == nullptr) {
        out.append("(null)");
    } else if (dynamic_cast<const CanceledException*>(error) != nullptr) {
        out.append("canceled: ").append(error->what());
    } else if (const auto* timeout = dynamic_cast<const TimeoutException*>(error)) {
        out.append("timed out after ").append(timeout->DescribeTimeout()).append(": ");
        out.append(error->what());
    } else {
        out.append(error->what());
    }
}

void AppendEscaped(std::string& out, std::string_view text) {
    // A 5000-byte argument keeps its first 1024 bytes, then "...(5000 bytes)"; escaping can still
    // enlarge each kept byte to four.
    std::string_view kept = text.substr(0, kMaxArgumentBytes);
    // Nearly every argument is plain: one scan, then one append of the whole text.
    size_t plain = 0;
    while (plain < kept.size() && !NeedsEscape(kept[plain]))
        ++plain;
    out.append(kept.data(), plain);
    for (char c : kept.substr(plain)) {
        if (NeedsEscape(c))
            AppendEscapedByte(out, c);
        else
            out.push_back(c);
    }
    if (kept.size() < text.size())
        out.append("...(").append(std::to_string(text.size())).append(" bytes)");
}

void AppendFormatted(std::string& out, std::string_view format, const std::string_view* args,
                     int count) {
    for (size_t i = 0; i < format.size(); ++i) {
        char c = format[i];
        // A lone '%' at the end of the format is copied as it is.
        if (c != '%' || i + 1 == format.size()) {
            out.push_back(c);
            continue;
        }
        char next = format[i + 1];
        if (next == '%') {
            out.push_back('%');
            ++i;
        } else if (next >= '1' && next <= '4' && next - '1' < count) {
            AppendEscaped(out, args[next - '1']);
            ++i;
        } else {
            out.push_back(c);
        }
    }
}

}  // namespace Detail
}  // namespace Plinth::Service
