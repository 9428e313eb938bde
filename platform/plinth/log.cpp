#include "platform/plinth/log.h"

#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "platform/plinth/exception.h"

namespace Plinth::Service {
namespace {

constexpr int kInheritLevel = -1;
constexpr int kDefaultLevel = kLogInfo;
constexpr size_t kQueueLines = 8192;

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
            return level < kLogError ? "critical" : "trace";
    }
}

// spdlog's asynchronous flush only queues a request and returns at once, so FlushLogs queues a
// marker that only this sink takes and waits until the background writer has reached it. The
// queue is first in, first out and every line is flushed as it is written, so by then all lines
// queued before the marker are in the files.
class DrainMarker final : public spdlog::sinks::sink {
  public:
    static constexpr spdlog::level::level_enum kMarkerLevel = spdlog::level::trace;

    // Take the ticket before queueing the marker. A ticket is reached once as many markers as
    // its number have been written: one of them was queued after the ticket was taken.
    uint64_t TakeTicket() {
        std::lock_guard<std::mutex> guard(lock);
        return ++issued;
    }

    void WaitFor(uint64_t ticket) {
        std::unique_lock<std::mutex> guard(lock);
        reached.wait(guard, [&] { return written >= ticket; });
    }

    void log(const spdlog::details::log_msg& message) override {
        if (message.level != kMarkerLevel)
            return;
        std::lock_guard<std::mutex> guard(lock);
        ++written;
        reached.notify_all();
    }
    void flush() override {}
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

  private:
    std::mutex lock;
    std::condition_variable reached;
    uint64_t issued = 0;
    uint64_t written = 0;
};

class Sink {
  public:
    static Sink& Instance() {
        static Sink* sink = new Sink();  // never destroyed: loggers run until _exit
        return *sink;
    }

    void Configure(const std::string& filePath) {
        std::lock_guard<std::mutex> guard(lock);
        auto replacement = MakeOutput(filePath);
        if (output)
            output->flush();
        std::atomic_store(&output, replacement);
    }

    void Write(std::string_view line) const {
        std::atomic_load(&output)->log(spdlog::level::info, line);
    }

    void Flush() const {
        uint64_t ticket = marker->TakeTicket();
        std::atomic_load(&output)->log(DrainMarker::kMarkerLevel, "");
        marker->WaitFor(ticket);
    }

  private:
    Sink()
        : pool(std::make_shared<spdlog::details::thread_pool>(kQueueLines, 1)),
          marker(std::make_shared<DrainMarker>()),
          output(MakeOutput("")) {}

    std::shared_ptr<spdlog::async_logger> MakeOutput(const std::string& filePath) const {
        std::vector<spdlog::sink_ptr> sinks{std::make_shared<spdlog::sinks::stderr_sink_mt>()};
        if (!filePath.empty()) {
            sinks.push_back(std::make_shared<spdlog::sinks::basic_file_sink_mt>(filePath));
        }
        for (auto& sink : sinks)
            sink->set_level(spdlog::level::debug);  // markers stay out
        sinks.push_back(marker);
        auto logger = std::make_shared<spdlog::async_logger>(
            "tessad", sinks.begin(), sinks.end(), pool, spdlog::async_overflow_policy::block);
        logger->set_pattern("%Y-%m-%dT%H:%M:%S.%e%z %v");
        logger->set_level(spdlog::level::trace);
        logger->flush_on(spdlog::level::trace);
        return logger;
    }

    std::mutex lock;
    std::shared_ptr<spdlog::details::thread_pool> pool;
    std::shared_ptr<DrainMarker> marker;
    std::shared_ptr<spdlog::async_logger> output;
};

}  // namespace

Logger::Logger(std::string name, Ref<Logger> parent, int level)
    : name(std::move(name)), parent(std::move(parent)), ownLevel(level) {}

Logger& Logger::Root() {
    static Logger* root = [] {
        auto* logger = new Logger("tessad", nullptr, kDefaultLevel);
        logger->IncRef();  // the process keeps its root logger for good
        return logger;
    }();
    return *root;
}

Ref<Logger> Logger::CreateLogger(const std::string& childName) {
    return Ref<Logger>(new Logger(childName, Ref<Logger>(this), kInheritLevel));
}

int Logger::GetLevel() const noexcept {
    const Logger* logger = this;
    int level = logger->ownLevel.load(std::memory_order_relaxed);
    while (level == kInheritLevel && logger->parent) {
        logger = logger->parent.Get();
        level = logger->ownLevel.load(std::memory_order_relaxed);
    }
    return level;
}

void Logger::Write(int level, std::string_view message) const {
    std::string line;
    line.reserve(message.size() + name.size() + 16);
    line.append(LevelName(level)).append(" [").append(name).append("] ").append(message);
    Sink::Instance().Write(line);
}

void ConfigureLogSinks(const std::string& filePath) {
    Sink::Instance().Configure(filePath);
}

void FlushLogs() {
    Sink::Instance().Flush();
}

namespace Detail {

void AppendErrno(std::string& out, int errorNumber) {
    char buffer[256];
    const char* text = strerror_r(errorNumber, buffer, sizeof buffer);
    out.append(text).append(" (").append(std::to_string(errorNumber)).append(")");
}

void AppendException(std::string& out, const std::exception* error) {
    if (error == nullptr) {
        out.append("(null)");
    } else if (dynamic_cast<const CanceledException*>(error) != nullptr) {
        out.append("canceled: ").append(error->what());
    } else {
        out.append(error->what());
    }
}

std::string FormatMessage(std::string_view format, const std::string* args, int count) {
    std::string out;
    out.reserve(format.size() + 64);
    for (size_t i = 0; i < format.size(); ++i) {
        char c = format[i];
        if (c != '%' || i + 1 == format.size()) {
            out.push_back(c);
            continue;
        }
        char next = format[i + 1];
        if (next == '%') {
            out.push_back('%');
            ++i;
        } else if (next >= '1' && next <= '4' && next - '1' < count) {
            out.append(args[next - '1']);
            ++i;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

}  // namespace Detail
}  // namespace Plinth::Service
