// "tessactl status": whether the service runs and answers, and what it has done since it
// started. The process comes from the PID file; everything else from the document that the
// service writes to each connection on its status socket.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "client/lib/unixStream.h"
#include "client/tessactl/commandFailed.h"
#include "client/tessactl/commands.h"
#include "client/tessactl/pidFile.h"
#include "client/tessactl/serviceConfig.h"
#include "client/tessactl/serviceProcess.h"
#include "platform/plinth/log.h"
#include "platform/util/util.h"
#include "service/status/metrics.h"
#include "service/tsConfig.h"
#include "service/tsContext.h"

namespace {

using nlohmann::json;
using Tessary::Client::IoResult;
using Tessary::Client::IoStatus;
using Tessary::Client::UnixStream;

enum StatusExit {
    kExitNotAnswering = 4,
    kExitNoStatus = 5,
};

constexpr int kConnectTimeoutMs = 2000;
constexpr int kReadTimeoutMs = 5000;
// Far above any document the service writes; a peer that sends more is not the service.
constexpr size_t kMaxDocumentSize = 1 << 20;

struct StatusOptions {
    std::string pidFile = Util_HostPath(kPidFilePath);
    std::string configFile = Util_HostPath(Tessary::kDefaultConfigFile);
    bool json = false;
    bool openMetrics = false;
    bool prometheus = false;
};

// The status the command ends with; main turns any other exception into status 1.
class StatusFailed : public std::runtime_error {
  public:
    StatusFailed(int status, const std::string& message)
        : std::runtime_error(message), status(status) {}
    int status;
};

// Where the service's sockets are, as its configuration file and store say. When they cannot
// be loaded the defaults stand, and the document later names the service socket for certain.
struct SocketPaths {
    std::string service;
    std::string status;
};

// Lowers the root logger to errors before loading, so loading the configuration prints only
// errors, and the level stays lowered for the rest of the command. An empty statusPath in the file
// falls back to the default status socket. When loading throws, the service socket comes from a
// default-constructed TsConfig instead.
SocketPaths ConfiguredPaths(const std::string& configFile) {
    try {
        Plinth::Service::Logger::Root().SetLevel(Plinth::Service::kLogError);
        Plinth::Ref<Tessary::TsConfig> config = LoadServiceConfigFile(configFile);
        return {config->udsPath, config->statusPath.empty() ? Util_HostPath(Tessary::kStatusFile)
                                                            : config->statusPath};
    } catch (const std::runtime_error& error) {
        std::cerr << "tessactl status: " << error.what() << "; using the default socket paths\n";
        return {Tessary::TsConfig().udsPath, Util_HostPath(Tessary::kStatusFile)};
    }
}

// Returns an empty string when the file cannot be opened or is empty, because getline on a failed
// stream leaves the line untouched.
std::string ReadFirstLine(const std::string& path) {
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

// The process's age from its start time in /proc, or nothing when /proc does not say.
std::optional<long> ProcessUptimeSeconds(pid_t pid) {
    // The name is searched from the right because a command name may itself hold ')' or spaces.
    // Example: a start time of 50000 ticks at 100 ticks/s with a system uptime of 1000.5 s gives
    // 1000.5 − 500 = 500.5, truncated to 500 s.
    std::string stat = ReadFirstLine("/proc/" + std::to_string(pid) + "/stat");
    size_t nameEnd = stat.rfind(')');
    if (nameEnd == std::string::npos)
        return std::nullopt;
    // After the name come the fields from the state on; the start time is the 20th of them.
    std::istringstream fields(stat.substr(nameEnd + 1));
    std::string field;
    for (int i = 0; i < 20 && fields >> field; ++i) {
    }
    double systemUptime = 0;
    std::istringstream(ReadFirstLine("/proc/uptime")) >> systemUptime;
    char* end = nullptr;
    // The start time must be all digits: strtod has to consume the whole field, or the age is
    // withheld.
    double startTicks = std::strtod(field.c_str(), &end);
    long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    if (field.empty() || *end != '\0' || systemUptime <= 0 || ticksPerSecond <= 0)
        return std::nullopt;
    return static_cast<long>(systemUptime - startTicks / static_cast<double>(ticksPerSecond));
}

// Once a larger unit appears, the smaller ones follow even when zero. Example: 90061 gives "1 d 1
// h 1 min 1 s" and 3600 gives "1 h 0 min 0 s".
std::string Duration(long seconds) {
    std::ostringstream text;
    if (seconds >= 86400)
        text << seconds / 86400 << " d ";
    if (seconds >= 3600)
        text << (seconds % 86400) / 3600 << " h ";
    if (seconds >= 60)
        text << (seconds % 3600) / 60 << " min ";
    text << seconds % 60 << " s";
    return text.str();
}

// The PID file must name this root's tessad: a stale file may name an id that the system has
// since given to another program.
pid_t RunningService(const std::string& pidFile) {
    // Keeps the status of the failure (for example "not running") by rethrowing it as
    // StatusFailed, so the callback exits with it rather than leaving it to main.
    try {
        return ServiceProcess::Find(pidFile).Pid();
    } catch (const CommandFailed& failure) {
        throw StatusFailed(failure.status, failure.what());
    }
}

// Empty when a socket listens at `path`, else why not. The kernel's table of UNIX sockets says
// so without a connection: a connection that sends no request would make the service log a
// failed read each time a monitor asks.
std::string ListenFailure(const std::string& path) {
    // stat comes first so that a missing path or a non-socket gets its own reason before /proc is
    // read.
    struct stat file {};
    if (::stat(path.c_str(), &file) != 0)
        return std::strerror(errno);
    if (!S_ISSOCK(file.st_mode))
        return "it is not a socket";
    // "Num RefCount Protocol Flags Type St Inode Path"; a listener has the accept flag
    // (0x10000), the stream type (1) and the unconnected state (1).
    std::ifstream table("/proc/net/unix");
    std::string line;
    // Skips the header line of the table.
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string number, references, protocol, flags, type, state, inode, boundPath;
        // Lines with fewer than eight fields, such as sockets bound to no path, fail the
        // extraction and are skipped. The path is compared as text, so it matches only when
        // spelled as the kernel lists it.
        if (!(fields >> number >> references >> protocol >> flags >> type >> state >> inode >>
              boundPath) ||
            boundPath != path)
            continue;
        constexpr unsigned long kAcceptsConnections = 0x10000;
        if ((std::stoul(flags, nullptr, 16) & kAcceptsConnections) != 0 && type == "0001" &&
            state == "01")
            return {};
    }
    return "no process listens on it";
}

// `request`: the line that asks the service for one form of its state.
std::string ReadStatusDocument(const std::string& path, const std::string& request) {
    // A refused permission ends with status 1 and any other failure to connect with 5. The service
    // ends the document by closing the stream, so reading stops only at end of stream.
    UnixStream stream;
    if (IoResult result = UnixStream::Connect(path, kConnectTimeoutMs, stream);
        result.status != IoStatus::Ok) {
        if (result.status == IoStatus::Error && (result.error == EACCES || result.error == EPERM))
            throw StatusFailed(kExitFailure, "permission denied: the status socket " + path +
                                                 " is open to the service's user (root) only");
        throw StatusFailed(kExitNoStatus,
                           "the status socket " + path + " does not answer: " + result.Describe());
    }
    // The request line goes out first; the service answers it with one form of its state.
    if (IoResult sent = stream.SendAll(request, kReadTimeoutMs); sent.status != IoStatus::Ok) {
        throw StatusFailed(kExitNoStatus,
                           "writing to the status socket " + path + " failed: " + sent.Describe());
    }
    std::string document;
    char buffer[4096];
    for (;;) {
        // Each read gets its own time-out, so a peer that keeps sending slowly can extend the
        // total wait.
        IoResult result = stream.ReadSome(buffer, sizeof buffer, kReadTimeoutMs);
        if (result.status == IoStatus::EndOfStream)
            return document;
        if (result.status != IoStatus::Ok) {
            throw StatusFailed(kExitNoStatus, "reading the status socket " + path +
                                                  " failed: " + result.Describe());
        }
        document.append(buffer, result.bytes);
        // The size is checked after each append, so the text may exceed the bound by less than one
        // buffer before the read is refused.
        if (document.size() > kMaxDocumentSize) {
            throw StatusFailed(kExitNoStatus,
                               "the status socket " + path + " sends more than a status document");
        }
    }
}

json ParseStatusDocument(const std::string& text, const std::string& path) {
    // Parsing without exceptions yields a discarded value on bad input. The object check matters
    // because the printers call value() and contains() with keys, which need an object.
    json document = json::parse(text, nullptr, false);
    if (document.is_discarded() || !document.is_object()) {
        throw StatusFailed(kExitNoStatus,
                           "the status socket " + path + " sent something that is not JSON");
    }
    return document;
}

// A member as text, "-" when the document lacks it.
std::string Text(const json& document, const json::json_pointer& pointer) {
    // Strings come out without quotes and anything else as JSON text. Example: 42 becomes "42",
    // null becomes "null" and "x" becomes "x".
    if (!document.contains(pointer))
        return "-";
    const json& value = document.at(pointer);
    return value.is_string() ? value.get<std::string>() : value.dump();
}

// Bytes as an operator reads them: exact when small, in MiB otherwise.
std::string Size(const json& bytes) {
    // Example: 524288 prints as "524288 bytes" and 3145728 prints as "3.0 MiB". A non-number
    // prints as "-".
    if (!bytes.is_number())
        return "-";
    constexpr double kMebibyte = 1048576;
    auto value = bytes.get<double>();
    if (value < kMebibyte)
        return bytes.dump() + " bytes";
    std::ostringstream text;
    text << std::fixed << std::setprecision(1) << value / kMebibyte << " MiB";
    return text.str();
}

// A missing or non-object "repository" member prints the "none" line. The unanswered detail
// appears only when the member exists.
void PrintRepository(const json& document) {
    const json& repository = document.value("repository", json());
    if (!repository.is_object()) {
        std::cout << "repository:       none (the configuration is being reloaded or failed to)\n";
        return;
    }
    std::cout << "repository:       " << repository.value("url", "-") << " ("
              << (repository.value("reachable", false) ? "reachable" : "NOT reachable");
    if (repository.contains("unanswered"))
        std::cout << ", " << Text(repository, "/unanswered"_json_pointer);
    std::cout << ": " << repository.value("root", "-") << ")\n";
}

// The service's work on storage: a hung store shows here as operations that do not end.
void PrintStorage(const json& document) {
    // Without a "storage" object no line is printed at all. The age of the oldest operation
    // appears only when "oldest_operation" is present.
    const json& storage = document.value("storage", json());
    if (!storage.is_object())
        return;
    std::cout << "storage:          in progress "
              << Text(storage, "/operations_in_progress"_json_pointer);
    if (storage.contains("oldest_operation")) {
        std::cout << ", the oldest for " << Text(storage, "/oldest_operation_seconds"_json_pointer)
                  << " s (" << Text(storage, "/oldest_operation"_json_pointer) << ")";
    }
    std::cout << "; ended by the bound " << Text(storage, "/ended_by_bound"_json_pointer)
              << ", refused (queue full) " << Text(storage, "/refused_queue_full"_json_pointer)
              << "\n";
}

void PrintCache(const json& document) {
    const json& cache = document.value("cache", json());
    if (!cache.is_object()) {
        std::cout << "cache:            not available\n";
        return;
    }
    json used = cache.value("bytes", json());
    json budget = cache.value("budget_bytes", json());
    std::cout << "cache:            " << Text(cache, "/files"_json_pointer) << " files, "
              << Size(used) << " of " << Size(budget);
    // The share is printed only when both values are numbers and the budget is above zero, which
    // avoids dividing by zero. Example: 512 MiB of 1024 MiB prints "(50.0%)".
    if (used.is_number() && budget.is_number() && budget.get<double>() > 0) {
        std::cout << std::fixed << std::setprecision(1) << " ("
                  << 100 * used.get<double>() / budget.get<double>() << "%)";
    }
    std::cout << "\n";
}

void PrintCounters(const json& document) {
    static const std::pair<const char*, const char*> outcomes[] = {
        {"served_from_cache", "served from cache"},
        {"served_from_datastore", "served from datastore"},
        {"refused", "refused (access rules)"},
        {"not_found", "not found"},
        {"dropped", "dropped (no answer)"},
        {"malformed", "malformed"},
    };
    // A missing "requests" member becomes an empty object, so each counter prints "-" and the
    // table keeps all its rows.
    const json& requests = document.value("requests", json::object());
    std::cout << "requests since start:\n";
    for (const auto& [key, label] : outcomes) {
        // Labels are left-aligned in 24 columns and counts right-aligned in 12, so the counts line
        // up.
        std::cout << "  " << std::left << std::setw(24) << label << std::right << std::setw(12)
                  << Text(requests, json::json_pointer("/" + std::string(key))) << "\n";
    }
    std::cout << "bytes sent:       " << Text(document, "/bytes_sent"_json_pointer) << "\n"
              << "waiting answers:  " << Text(document, "/waiting_answers"_json_pointer)
              << " (delayed answers to client errors)\n"
              << "open connections: " << Text(document, "/open_connections"_json_pointer) << "\n";
}

// The uptime comes from /proc and the start time from the document, so either can be missing
// without hiding the other. "(listening)" holds because Status prints only after ListenFailure has
// found a listener.
void PrintReadable(pid_t pid, const std::string& serviceSocket, const json& document) {
    std::optional<long> uptime = ProcessUptimeSeconds(pid);
    std::cout << "tessad:           running, pid " << pid;
    if (uptime)
        std::cout << ", up " << Duration(*uptime);
    std::cout << " (started " << Text(document, "/process/started"_json_pointer) << ")\n";
    if (document.contains("/process/version"_json_pointer))
        std::cout << "version:          " << Text(document, "/process/version"_json_pointer)
                  << "\n";
    std::cout << "socket:           " << serviceSocket << " (listening)\n"
              << "status socket:    " << Text(document, "/status_socket"_json_pointer) << "\n";
    PrintRepository(document);
    PrintStorage(document);
    PrintCache(document);
    PrintCounters(document);
}

// The metrics as the service formats them, for a scraper or the node exporter's textfile.
void PrintMetrics(const StatusOptions& options) {
    // Called only for its throw: a missing or foreign service ends the command with that status
    // before the socket is asked.
    RunningService(options.pidFile);
    SocketPaths paths = ConfiguredPaths(options.configFile);
    auto form = options.openMetrics ? Tessary::Metrics::Form::kOpenMetrics
                                    : Tessary::Metrics::Form::kPrometheusText;
    std::string text =
        ReadStatusDocument(paths.status, std::string(Tessary::Metrics::RequestFor(form)) + "\n");
    // The only check on the answer is that the text starts with '#'; otherwise it is taken to be
    // no metrics. Unlike the JSON path, the process id in the answer is not compared.
    if (text.empty() || text.front() != '#')
        throw StatusFailed(kExitNoStatus, "the status socket " + paths.status +
                                              " sent no metrics (a service of an older version?)");
    std::cout << text;
}

// The checks run in a fixed order. First the PID file is read (status 3 on failure). Next the
// status document is read and compared with that process (status 5 on failure). Last the service
// socket is checked for a listener (status 4 on failure). Only then is anything printed.
void Status(const StatusOptions& options) {
    if (options.openMetrics || options.prometheus) {
        PrintMetrics(options);
        return;
    }
    pid_t pid = RunningService(options.pidFile);
    SocketPaths paths = ConfiguredPaths(options.configFile);
    std::string text = ReadStatusDocument(paths.status, "json\n");
    json document = ParseStatusDocument(text, paths.status);
    // A document whose pid differs from the PID file's comes from another process bound at the
    // same status path.
    if (document.value("/process/pid"_json_pointer, 0) != pid) {
        throw StatusFailed(kExitNoStatus,
                           "the status socket " + paths.status + " belongs to process " +
                               Text(document, "/process/pid"_json_pointer) + ", not to tessad " +
                               std::to_string(pid) + " of the PID file " + options.pidFile);
    }
    // The socket the document names is preferred over the configured path, since the document
    // comes from the running process.
    std::string serviceSocket = document.value("socket", paths.service);
    if (std::string failure = ListenFailure(serviceSocket); !failure.empty()) {
        throw StatusFailed(kExitNotAnswering, "tessad (pid " + std::to_string(pid) +
                                                  ") runs but its socket " + serviceSocket +
                                                  " does not answer: " + failure);
    }
    if (options.json) {
        // The received text is printed as it came, not re-serialized from the parsed value.
        std::cout << text;
    } else {
        PrintReadable(pid, serviceSocket, document);
    }
}

}  // namespace

void AddStatusCommands(CLI::App& app) {
    // The options live in a shared_ptr that the callback captures, so the fields CLI11 writes to
    // outlive this function.
    auto options = std::make_shared<StatusOptions>();
    CLI::App* status = app.add_subcommand("status",
                                          "show whether tessad runs and answers, and "
                                          "its counters since it started");
    status->add_option("--pid-file", options->pidFile, "the service's PID file")
        ->capture_default_str();
    status->add_option("--config", options->configFile, "configuration file that names the sockets")
        ->capture_default_str();
    CLI::Option* json =
        status->add_flag("--json", options->json, "print the service's status document as it is");
    CLI::Option* openMetrics = status->add_flag(
        "--openmetrics", options->openMetrics,
        "print the service's metrics in the OpenMetrics text format (for a Prometheus scraper)");
    // The three output flags exclude each other in pairs: --prometheus excludes --json and
    // --openmetrics, and --openmetrics excludes --json below.
    status
        ->add_flag("--prometheus", options->prometheus,
                   "print the service's metrics in the Prometheus text format 0.0.4 (what the node "
                   "exporter's textfile collector reads)")
        ->excludes(json)
        ->excludes(openMetrics);
    openMetrics->excludes(json);
    status->footer(
        "Exit status: 0 running and answering; 1 tessactl itself failed; 3 not running (no "
        "PID file, or a stale one); 4 running but no socket listens where it says it serves; 5 "
        "running but its "
        "status socket gives no status document. \"Permission denied\" (1): the PID file or the "
        "status "
        "socket is the service's user's (root) only.");
    status->callback([options] {
        try {
            Status(*options);
        } catch (const StatusFailed& failure) {
            // Standard output is flushed first, so anything already printed appears before the
            // message on standard error.
            std::cout.flush();
            std::cerr << "tessactl status: " << failure.what() << '\n';
            // Exits at once with the status carried by the failure, without returning to the
            // command-line parser or to main.
            std::exit(failure.status);
        }
    });
}
