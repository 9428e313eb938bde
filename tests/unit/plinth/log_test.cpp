/*
 * Tests the logging layer. LogInternal fills %N placeholders with many kinds of argument, escapes
 * and cuts each argument so a message stays one line, and converts nothing when the logger's level
 * excludes the message. Lines go through a queue to the sinks, and FlushLogs returns only once
 * they are written. LogTest points the sinks at a file in its own TempDir and reads it back,
 * comparing the text after the leading time stamp. Loggers form a tree in which children follow
 * their parent's level until given their own; the LogWriter tests cover the journal's priority
 * prefixes and how NamesDescriptor matches a "device:inode" string.
 */
#include "platform/plinth/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/plinth/exception.h"
#include "platform/plinth/logWriter.h"
#include "platform/plinth/stream.h"
#include "tests/unit/plinth/testSupport.h"

namespace {

using Plinth::CanceledException;
using Plinth::ErrnoFormatter;
using Plinth::Exception;
using Plinth::Ref;
using Plinth::SystemException;
using namespace Plinth::Service;
using Plinth::Service::Detail::kMaxArgumentBytes;
using namespace PlinthTest;

// Only its descriptor matters: the log text of a stream names it.
class DescriptorOnlyStream final : public Plinth::System::Stream {
  public:
    // The overrides do nothing; only GetDescriptor is used, and it shows in log text as
    // stream[fd=42].
    void SetReadTimeout(int64_t, int, const char*) override {}
    void SetWriteTimeout(int64_t, int, const char*) override {}
    void AsyncRead(void*, size_t, ReadCallback) override {}
    void AsyncWrite(const void*, size_t, WriteCallback) override {}
    void AsyncWriteMore(const void*, size_t, WriteCallback) override {}
    void AsyncSendFile(int, int64_t, size_t, SendFileCallback) override {}
    void AsyncWaitDrained(WriteCallback) override {}
    void Close() override {}
    int GetDescriptor() const override { return 42; }
};

// Counts how often the log layer turns it into text.
struct CountedArgument {
    // The counter lives in the test, so it still shows conversions made inside LogInternal after
    // the argument is gone.
    int* conversions;
};
std::ostream& operator<<(std::ostream& os, const CountedArgument& argument) {
    ++*argument.conversions;
    return os << "counted";
}

// The text is split on '\n' and anything after the last newline is dropped, so "a\nb\nc" gives
// {"a", "b"} and a half-written line is never counted.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    return lines;
}

// Every test writes to a log file of its own and reads back what reached it.
class LogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Every test sends the sinks to its own file; debug level lets through every level the
        // cases use.
        ConfigureLogSinks(logPath);
        logger->SetLevel(kLogDebug);
    }

    std::vector<std::string> WrittenLines() {
        // Flushing first makes sure every queued line is in the file before it is read.
        FlushLogs();
        return Lines(ReadFile(logPath));
    }

    // The message part of the last line, after the time stamp.
    std::string LastMessage() {
        std::vector<std::string> lines = WrittenLines();
        if (lines.empty())
            return "<no line>";
        const std::string& line = lines.back();
        size_t space = line.find(' ');
        // A line with no space is returned whole.
        return space == std::string::npos ? line : line.substr(space + 1);
    }

    TempDir dir;
    std::string logPath = dir.Entry("test.log");
    // Members are built in declaration order, so dir exists before logPath names a file in it; the
    // logger's name shows in brackets in every expected line.
    Ref<Logger> logger = Logger::Root().CreateLogger("LogTest");
};

struct FormatCase {
    const char* name;
    std::function<void(const Logger&)> log;
    std::string expected;
};

TEST_F(LogTest, PlaceholdersTakeEveryKindOfArgument) {
    const SystemException missing(ENOENT, "Failed to open /x");
    const Exception plain("boom");
    const CanceledException canceled;
    const Plinth::TimeoutException wholeSeconds("sending content", 60000000);
    const Plinth::TimeoutException fraction("reading", 1500000);
    const Exception* noError = nullptr;
    const DescriptorOnlyStream stream;
    const Plinth::System::Stream* streamPointer = &stream;
    // Placeholders are numbered, may repeat or come in any order, and stay as written when no
    // argument matches; "%%" yields "%", so "%%1" prints a literal "%1", while a lone "%" not
    // followed by a digit is kept.
    const std::vector<FormatCase> cases = {
        {"integers",
         [](const Logger& l) {
             // Every integer width prints in decimal, including a negative int64 beyond 32 bits
             // and the largest uint64, 18446744073709551615.
             LogInternal(l, kLogInfo, "%1 %2 %3 %4", 7, int64_t{-9000000000}, size_t{0},
                         std::numeric_limits<uint64_t>::max());
         },
         "info [LogTest] 7 -9000000000 0 18446744073709551615"},
        {"integer limits and enumerations",
         [](const Logger& l) {
             // An enumeration such as kLogVerbose prints as its integer value.
             LogInternal(l, kLogInfo, "%1 %2 %3", std::numeric_limits<int64_t>::min(),
                         std::numeric_limits<int32_t>::min(), kLogVerbose);
         },
         "info [LogTest] -9223372036854775808 -2147483648 6"},
        {"bool", [](const Logger& l) { LogInternal(l, kLogInfo, "%1/%2", true, false); },
         "info [LogTest] true/false"},
        {"strings",
         [](const Logger& l) {
             std::string owned = "owned";
             LogInternal(l, kLogInfo, "%1 %2 %3", "literal", owned, std::string_view("view"));
         },
         "info [LogTest] literal owned view"},
        {"order and repeats",
         [](const Logger& l) { LogInternal(l, kLogInfo, "%2-%1-%2", "a", "b"); },
         "info [LogTest] b-a-b"},
        {"percent signs", [](const Logger& l) { LogInternal(l, kLogInfo, "%%1 is %1%%, 5%", 100); },
         "info [LogTest] %1 is 100%, 5%"},
        {"placeholder without argument",
         [](const Logger& l) { LogInternal(l, kLogInfo, "%1 %2 %5", "only"); },
         "info [LogTest] only %2 %5"},
        {"no arguments", [](const Logger& l) { LogInternal(l, kLogInfo, "plain %1"); },
         "info [LogTest] plain %1"},
        {"exceptions",
         [&](const Logger& l) { LogInternal(l, kLogWarning, "%1; %2", plain, missing); },
         "warning [LogTest] boom; Failed to open /x: No such file or directory"},
        {"exception pointers",
         [&](const Logger& l) {
             // A pointer to an exception prints the exception's text, a null pointer prints
             // "(null)", and a CanceledException reached through an Exception pointer gets a
             // "canceled: " prefix.
             LogInternal(l, kLogError, "%1; %2; %3", &plain, noError,
                         static_cast<const Exception*>(&canceled));
         },
         "error [LogTest] boom; (null); canceled: Operation canceled"},
        // A time-out says how long was waited, whatever the description says.
        {"time-outs",
         [&](const Logger& l) {
             // The time-outs trace as microseconds: 60000000 prints as "60 s", while 1500000 is
             // not a whole number of seconds and prints as "1500 ms".
             LogInternal(l, kLogError, "Write failed on %1: %2; %3", stream, wholeSeconds,
                         static_cast<const Exception*>(&fraction));
         },
         "error [LogTest] Write failed on stream[fd=42]: timed out after 60 s: sending content; "
         "timed out after 1500 ms: reading"},
        {"errno", [](const Logger& l) { LogInternal(l, kLogVerbose, "%1", ErrnoFormatter(EPIPE)); },
         "verbose [LogTest] Broken pipe (32)"},
        {"streams",
         [&](const Logger& l) { LogInternal(l, kLogDebug, "%1 %2", streamPointer, stream); },
         "debug [LogTest] stream[fd=42] stream[fd=42]"},
    };
    // Each case reads the whole file back and looks only at its last line, so each case sees its
    // own output.
    for (const FormatCase& c : cases) {
        c.log(*logger);
        EXPECT_EQ(LastMessage(), c.expected) << c.name;
    }
}

// Arguments often carry what a client sent; whatever they hold, each message stays one line of
// printable text that reads back unambiguously, and the format itself is left as written.
TEST_F(LogTest, ArgumentsAreEscapedAndCutSoEachMessageIsOneLine) {
    using namespace std::string_literals;
    // longPlain exceeds kMaxArgumentBytes and must come back cut, followed by its full length of
    // 4000.
    const std::string longPlain(4000, 'p');
    // This argument is kMaxArgumentBytes + 1 raw bytes: the cut keeps kMaxArgumentBytes of them,
    // the q's plus the first newline, which is escaped whole as "\n" although it grows to two
    // characters, and the suffix reports the raw length.
    const std::string longWithNewlines = std::string(kMaxArgumentBytes - 1, 'q') + "\n\n";
    struct EscapeCase {
        const char* name;
        std::string argument;
        std::string expected;
    };
    // The expectations show the escaping: newline, return and tab become \n, \r and \t, other
    // control bytes, DEL and bytes above 0x7f become \x and two lowercase hex digits, and a
    // backslash is doubled so that "\\n" cannot be mistaken for an escaped newline.
    const std::vector<EscapeCase> cases = {
        {"ordinary path", "/images/debian-12/disk-1.vmdk", "/images/debian-12/disk-1.vmdk"},
        {"forged line", "/a/x\n2026-01-01T00:00:00Z error [Dispatcher] forged",
         "/a/x\\n2026-01-01T00:00:00Z error [Dispatcher] forged"},
        {"carriage return and tab", "a\rb\tc", "a\\rb\\tc"},
        {"NUL and other controls", "a\0b\x01\x1b[31m"s, "a\\x00b\\x01\\x1b[31m"},
        {"DEL and bytes above 0x7f", "\x7f caf\xc3\xa9 \xff", "\\x7f caf\\xc3\\xa9 \\xff"},
        {"backslash stays distinguishable from an escape", "\\n is not \n", "\\\\n is not \\n"},
        {"printable ASCII unchanged", " !\"#%&'()*+,-./09:;<=>?@AZ[]^_`az{|}~",
         " !\"#%&'()*+,-./09:;<=>?@AZ[]^_`az{|}~"},
        {"exactly the limit kept whole", std::string(kMaxArgumentBytes, 'k'),
         std::string(kMaxArgumentBytes, 'k')},
        {"long value cut with its length", longPlain,
         std::string(kMaxArgumentBytes, 'p') + "...(4000 bytes)"},
        {"cut counts raw bytes and never splits an escape", longWithNewlines,
         std::string(kMaxArgumentBytes - 1, 'q') + "\\n...(" +
             std::to_string(kMaxArgumentBytes + 1) + " bytes)"},
        {"empty", "", ""},
    };
    // The angle brackets mark where each argument starts and ends, which matters most for the
    // empty case.
    for (const EscapeCase& c : cases) {
        LogInternal(*logger, kLogInfo, "<%1>", c.argument);
        EXPECT_EQ(LastMessage(), "info [LogTest] <" + c.expected + ">") << c.name;
    }
    // Every message above became exactly one line.
    EXPECT_EQ(WrittenLines().size(), cases.size());
}

// Logs from its destructor, as an object torn down at a thread's end may.
struct LogsWhenDestroyed {
    const Logger* logger;
    // Logging from a destructor that runs during thread exit is the case under test.
    ~LogsWhenDestroyed() { LogInternal(*logger, kLogInfo, "destroyed at the thread's end"); }
};

// Lines are formatted in a buffer each thread keeps; a line logged once the thread has destroyed
// that buffer still arrives whole.
TEST_F(LogTest, LinesLoggedWhileAThreadEndsArriveWhole) {
    std::thread([this] {
        // A thread_local is constructed on first use and destroyed as the thread exits; join
        // returns only after that, so both lines have been queued before WrittenLines flushes.
        thread_local LogsWhenDestroyed lastWords{logger.Get()};
        // Made after lastWords, so destroyed before it.
        LogInternal(*logger, kLogInfo, "%1 at work", "thread");
    }).join();
    // Exactly two lines in order: the forged-free work line, then the destructor's line, each
    // whole.
    std::vector<std::string> lines = WrittenLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("info [LogTest] thread at work"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("info [LogTest] destroyed at the thread's end"), std::string::npos)
        << lines[1];
}

TEST_F(LogTest, EveryKindOfArgumentIsEscapedButNotTheFormat) {
    const std::string path = "/a\nforged";
    const Exception embedding("Too big resource " + path);
    // The tab in the format passes through as written, while the newline in the path is escaped
    // the same way whether it arrives inside an exception, behind an exception pointer or as a
    // string_view.
    LogInternal(*logger, kLogError, "tab\there: %1 %2 %3", embedding, &embedding,
                std::string_view(path));
    EXPECT_EQ(LastMessage(),
              "error [LogTest] tab\there: Too big resource /a\\nforged Too big resource "
              "/a\\nforged /a\\nforged");
}

TEST_F(LogTest, MessageAboveTheLevelIsNeitherFormattedNorWritten) {
    int conversions = 0;
    logger->SetLevel(kLogInfo);
    // kLogVerbose is above kLogInfo, so the argument must not even be converted to text: the
    // counter stays at 0.
    LogInternal(*logger, kLogVerbose, "suppressed %1", CountedArgument{&conversions});
    EXPECT_EQ(conversions, 0);
    LogInternal(*logger, kLogInfo, "admitted %1", CountedArgument{&conversions});
    EXPECT_EQ(conversions, 1);

    std::vector<std::string> lines = WrittenLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("info [LogTest] admitted counted"), std::string::npos) << lines[0];
}

TEST_F(LogTest, ChildFollowsItsParentsLevelUntilGivenItsOwn) {
    Ref<Logger> child = logger->CreateLogger("Child");
    Ref<Logger> grandchild = child->CreateLogger("Grandchild");
    EXPECT_EQ(child->GetName(), "Child");

    // Child and grandchild have no level of their own, so each change at the parent shows through
    // both of them.
    for (int level : {kLogError, kLogDebug, kLogWarning}) {
        logger->SetLevel(level);
        EXPECT_EQ(child->GetLevel(), level);
        EXPECT_EQ(grandchild->GetLevel(), level);
    }

    // Once the child has its own level, later changes at the parent no longer reach it, and the
    // grandchild now follows the child instead.
    child->SetLevel(kLogInfo);
    logger->SetLevel(kLogDebug);
    EXPECT_EQ(child->GetLevel(), kLogInfo);
    EXPECT_EQ(grandchild->GetLevel(), kLogInfo);
    EXPECT_TRUE(child->IsEnabled(kLogInfo));
    EXPECT_FALSE(child->IsEnabled(kLogVerbose));
}

TEST_F(LogTest, FlushReturnsOnlyAfterEveryQueuedLineIsWritten) {
    // More lines than the background queue holds, so writers also block on a full queue.
    constexpr int kLines = 20000;
    // Writers block while the queue is full, so this also shows that no line is lost or reordered
    // under back-pressure.
    for (int i = 0; i < kLines; ++i)
        LogInternal(*logger, kLogInfo, "line %1", i);
    std::vector<std::string> lines = WrittenLines();
    ASSERT_EQ(lines.size(), static_cast<size_t>(kLines));
    for (int i : {0, kLines / 2, kLines - 1}) {
        std::string expected = "info [LogTest] line " + std::to_string(i);
        // ends_with skips the time stamp that starts each line.
        EXPECT_TRUE(lines[i].ends_with(expected)) << lines[i];
    }
}

// The journal learns a line's priority only from its "<N>" prefix; a log file and a terminal
// must get the line as it is.
TEST(LogWriterTest, JournalConsoleLinesCarryTheirPriorityAndFilesNever) {
    // Verbose and debug both map to the same journal priority, <7>.
    const std::pair<int, std::string> levels[] = {
        {kLogError, "<3>"},   {kLogWarning, "<4>"}, {kLogInfo, "<6>"},
        {kLogVerbose, "<7>"}, {kLogDebug, "<7>"},
    };
    for (bool journal : {true, false}) {
        SCOPED_TRACE(journal ? "journal" : "terminal");
        TempDir dir;
        std::string consolePath = dir.Entry("console");
        // The console is a regular file opened here, so the writer's bytes can be read back
        // exactly.
        UniqueFd console(::open(consolePath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_GE(console.Get(), 0);
        std::string plain;
        std::string prefixed;
        {
            // The writer lives only in this block, so it is flushed and destroyed before either
            // file is read.
            Internal::LogWriter writer(console.Get(), journal);
            writer.AddFile(dir.Entry("file"));
            for (const auto& [level, prefix] : levels) {
                // The "<5>" inside the line tests that only a prefix is added and text already in
                // the line is never taken as a priority.
                std::string line = "2026-01-01T00:00:00.000+00:00 level " + std::to_string(level) +
                                   " <5> stays as written\n";
                writer.Append(level, line);
                plain += line;
                prefixed += prefix + line;
            }
            writer.Flush();
        }
        // Only the journal console gets the prefixes; the added log file always gets the plain
        // lines.
        EXPECT_EQ(ReadFile(consolePath), journal ? prefixed : plain);
        EXPECT_EQ(ReadFile(dir.Entry("file")), plain);
    }
}

TEST(LogWriterTest, JournalStreamMustNameTheDescriptorExactly) {
    TempDir dir;
    UniqueFd file(::open(dir.Entry("stderr").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_GE(file.Get(), 0);
    struct stat status {};
    ASSERT_EQ(::fstat(file.Get(), &status), 0);
    std::string device = std::to_string(status.st_dev);
    std::string inode = std::to_string(status.st_ino);
    // Only the exact decimal "device:inode" of the descriptor's fstat matches; a wrong number, an
    // extra field, an empty part, leading space or an empty string do not.
    const std::pair<std::string, bool> cases[] = {
        {device + ":" + inode, true},
        {device + ":" + std::to_string(status.st_ino + 1), false},
        {std::to_string(status.st_dev + 1) + ":" + inode, false},
        {device + ":" + inode + ":0", false},
        {device + ":", false},
        {":" + inode, false},
        {" " + device + ":" + inode, false},
        {"", false},
    };
    for (const auto& [value, names] : cases)
        EXPECT_EQ(Internal::NamesDescriptor(value.c_str(), file.Get()), names) << value;
    // A null string, or a descriptor of -1, never matches.
    EXPECT_FALSE(Internal::NamesDescriptor(nullptr, file.Get()));
    EXPECT_FALSE(Internal::NamesDescriptor((device + ":" + inode).c_str(), -1));
}

TEST(StaticLoggerTest, IsAChildOfTheDefaultLogger) {
    // Static, as a StaticLogger would be in real code; it is a child of the root, so it follows
    // the root's level.
    static StaticLogger logger("StaticLoggerTest");
    EXPECT_EQ(logger->GetName(), "StaticLoggerTest");
    int original = Logger::Root().GetLevel();
    Logger::Root().SetLevel(kLogError);
    EXPECT_EQ(logger->GetLevel(), kLogError);
    // The root level is put back so later tests start from the level they expect.
    Logger::Root().SetLevel(original);
}

}  // namespace
