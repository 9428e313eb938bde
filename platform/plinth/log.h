// Named loggers with levels 3 (error) to 7 (debug) and "%1".."%4" placeholders. A message is
// formatted only when its logger admits its level, so verbose lines cost one comparison when off.
#pragma once

#include <charconv>
#include <chrono>
#include <concepts>
#include <exception>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/plinth/object.h"

namespace Plinth {

// Formats an errno value as "<text> (<number>)" in a log message.
struct ErrnoFormatter {
    explicit ErrnoFormatter(int errorNumber) : errorNumber(errorNumber) {}
    int errorNumber;
};

namespace Service {

enum LogLevel : int {
    kLogError = 3,
    kLogWarning = 4,
    kLogInfo = 5,
    kLogVerbose = 6,
    kLogDebug = 7,
};

class Logger : public ObjectImpl {
  public:
    // A child logger follows this logger's level unless given its own.
    Ref<Logger> CreateLogger(const std::string& name);

    int GetLevel() const noexcept;
    void SetLevel(int level) noexcept { ownLevel.store(level, std::memory_order_relaxed); }
    bool IsEnabled(int level) const noexcept { return level <= GetLevel(); }
    const std::string& GetName() const noexcept { return name; }

    // Writes one line: "%1".."%4" in the format filled with the arguments, each escaped.
    void Write(int level, std::string_view format, const std::string_view* args, int count) const;

    // The application's default logger; exists from static initialisation on.
    static Logger& Root();

  private:
    Logger(std::string name, Ref<Logger> parent, int level);
    void WriteLine(std::string& line, int level, std::string_view format,
                   const std::string_view* args, int count) const;

    std::string name;
    // Read on every log call, also those below the level: kept off the line that holds the
    // reference count, which objects shared between threads change all the time.
    alignas(64) Ref<Logger> parent;
    std::atomic<int> ownLevel;
};

// A logger defined at namespace scope, usable during and after static initialisation.
class StaticLogger {
  public:
    explicit StaticLogger(const char* name) : logger(Logger::Root().CreateLogger(name)) {}
    Logger& operator*() const noexcept { return *logger; }
    Logger* operator->() const noexcept { return logger.Get(); }
    const Ref<Logger>& Get() const noexcept { return logger; }

  private:
    Ref<Logger> logger;
};

namespace Detail {

void AppendErrno(std::string& out, int errorNumber);
void AppendException(std::string& out, const std::exception* error);

// Longer argument texts are cut to this many bytes, with their full length noted. Generous enough
// for any ordinary path or rule list; it bounds what one request can add to one line.
constexpr size_t kMaxArgumentBytes = 1024;
// Appends an argument so that it stays on one line of printable ASCII whatever it holds: a
// control character, DEL or a byte above 0x7f becomes \n, \r, \t or \xNN, a backslash \\, so
// the escaped text reads back unambiguously. Arguments often come from clients; a forged line or
// a NUL (which turns the log into a binary file for grep) must not get through.
void AppendEscaped(std::string& out, std::string_view text);
// Appends the format with "%1".."%4" filled with the arguments, each escaped; the format itself is
// taken as written.
void AppendFormatted(std::string& out, std::string_view format, const std::string_view* args,
                     int count);

template <typename T>
concept Streamable = requires(std::ostream& os, const T& value) {
    os << value;
};

template <typename T>
std::string ToLogText(const T& value) {
    using V = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<V, bool>) {
        return value ? "true" : "false";
    } else if constexpr (std::is_integral_v<V> || std::is_enum_v<V>) {
        if constexpr (std::is_enum_v<V>) {
            return std::to_string(static_cast<std::underlying_type_t<V>>(value));
        } else {
            return std::to_string(value);
        }
    } else if constexpr (std::is_convertible_v<const V&, std::string_view>) {
        return std::string(std::string_view(value));
    } else if constexpr (std::is_same_v<V, ErrnoFormatter>) {
        std::string out;
        AppendErrno(out, value.errorNumber);
        return out;
    } else if constexpr (std::is_base_of_v<std::exception, V>) {
        std::string out;
        AppendException(out, &value);
        return out;
    } else if constexpr (std::is_pointer_v<V>) {
        using P = std::remove_cv_t<std::remove_pointer_t<V>>;
        if (value == nullptr)
            return "(null)";
        if constexpr (std::is_base_of_v<std::exception, P>) {
            std::string out;
            AppendException(out, value);
            return out;
        } else if constexpr (Streamable<P>) {
            std::ostringstream os;
            os << *value;
            return os.str();
        } else {
            std::ostringstream os;
            os << static_cast<const void*>(value);
            return os.str();
        }
    } else {
        static_assert(Streamable<V>, "log argument has no text form");
        std::ostringstream os;
        os << value;
        return os.str();
    }
}

// One argument's text: text arguments are used where they lie and numbers are written into the
// argument itself, so that the lines logged for every request cost no allocation.
class LogArgument {
  public:
    template <typename T>
    explicit LogArgument(const T& value) {
        using V = std::remove_cvref_t<T>;
        if constexpr (std::is_same_v<V, bool>) {
            text = value ? "true" : "false";
        } else if constexpr (std::is_enum_v<V>) {
            text = Digits(static_cast<std::underlying_type_t<V>>(value));
        } else if constexpr (std::is_integral_v<V>) {
            text = Digits(value);
        } else if constexpr (std::is_convertible_v<const V&, std::string_view>) {
            text = std::string_view(value);
        } else {
            owned = ToLogText(value);
            text = owned;
        }
    }
    LogArgument(const LogArgument&) = delete;
    LogArgument& operator=(const LogArgument&) = delete;

    std::string_view Text() const noexcept { return text; }

  private:
    template <typename I>
    std::string_view Digits(I value) {
        std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, value);
        return {digits, static_cast<size_t>(end.ptr - digits)};
    }

    char digits[24];  // the longest 64-bit integer with its sign
    std::string owned;
    std::string_view text;
};

}  // namespace Detail

// Writes the message when the logger's level admits it. Arguments replace "%1".."%4";
// "%%" writes one "%".
template <typename... Args>
void LogInternal(const Logger& logger, int level, std::string_view format, const Args&... args) {
    static_assert(sizeof...(Args) <= 4, "at most four arguments");
    if (!logger.IsEnabled(level))
        return;
    if constexpr (sizeof...(Args) == 0) {
        logger.Write(level, format, nullptr, 0);
    } else {
        const Detail::LogArgument arguments[] = {Detail::LogArgument(args)...};
        std::string_view texts[sizeof...(Args)];
        for (size_t i = 0; i < sizeof...(Args); ++i)
            texts[i] = arguments[i].Text();
        logger.Write(level, format, texts, sizeof...(Args));
    }
}

// Log lines always go to standard error (with StandardErrorPrefix); this also appends them,
// without the prefix, to the file from now on.
// Lines are written in batches by one background thread through a bounded buffer that blocks
// callers when full, so nothing is lost. Throws SystemException when the file cannot be opened.
void ConfigureLogSinks(const std::string& filePath);
// Returns once every line logged so far has been written.
void FlushLogs();

namespace Internal {
class LogWriter;
}

// A file of its own lines beside the log (an access log): written in batches by its own
// background thread as the log is, never to standard error and without levels. Any thread may
// append; a caller that finds the buffer full waits, so no line is lost.
class LineFile {
  public:
    // Lines are gathered this long before they are written: one line per request makes many
    // lines, and nobody waits for them the way one waits for a diagnostic line.
    static constexpr std::chrono::milliseconds kGatherTime{100};

    // Appends to the file, creating it. Throws SystemException when it cannot be opened.
    explicit LineFile(const std::string& path);
    ~LineFile();
    LineFile(const LineFile&) = delete;
    LineFile& operator=(const LineFile&) = delete;

    // `line` ends with its newline.
    void Append(std::string_view line);
    // Returns once every line appended so far has been written.
    void Flush();

  private:
    std::unique_ptr<Internal::LogWriter> writer;
};
// When standard error is the journal (JOURNAL_STREAM names it), every line there starts with
// the priority of its level, so that the journal can filter by it; this is that prefix for a
// line written to standard error directly, and empty otherwise.
std::string_view StandardErrorPrefix(int level);

}  // namespace Service
}  // namespace Plinth
