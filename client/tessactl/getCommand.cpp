// "get": fetches one resource through libtessa (the library other programs use), to standard
// output or to a file that appears only once it is complete.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>

#include "client/libtessa/tessa.h"
#include "client/tessactl/commands.h"
#include "client/tessactl/localCheck.h"
#include "client/tessactl/progressBar.h"
#include "platform/util/util.h"
#include "service/tsContext.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kDefaultSocket = "/var/run/tessad.sock";
// Content of 1 MiB (1 << 20 bytes) or less never gets a progress bar.
constexpr uint64_t kProgressThreshold = 1 << 20;

// The numbers match the exit statuses listed in the command's help footer; 0 is success.
enum ExitStatus {
    kExitFailed = 1,
    kExitAccessDenied = 3,
    kExitNotFound = 4,
    kExitNoResponse = 5,
};

// The command-line parser fills these fields. Where capture_default_str is set, the defaults here
// are the ones --help shows.
struct GetOptions {
    std::string path;
    std::string grantRules;
    std::string denyRules;
    std::string output;
    std::string socket = kDefaultSocket;
    int timeoutSeconds = 600;
    bool localCheck = true;
    std::string configFile = Util_HostPath(Tessary::kDefaultConfigFile);
};

// The status the command ends with; main turns a thrown exception into status 1.
class GetFailed : public std::runtime_error {
  public:
    GetFailed(int status, const std::string& message)
        : std::runtime_error(message), status(status) {}
    int status;
};

// Called on the thread that runs the fetch, from libtessa's content function.
class ContentWriter {
  public:
    ContentWriter(std::ostream& out, bool showProgress) : out(out), showProgress(showProgress) {}

    // libtessa's content function: 0 to go on, 1 when the content cannot be written.
    static int Write(const void* data, size_t size, uint64_t contentSize, void* self) {
        // `self` is the ContentWriter passed to tessa_fetch_cb along with this function, so it
        // must outlive the fetch.
        return static_cast<ContentWriter*>(self)->Write(static_cast<const char*>(data), size,
                                                        contentSize);
    }

    // Ends a shown bar with a newline so that later messages on standard error start on their own
    // line.
    void Finish() {
        if (progress)
            progress->Finish();
    }

  private:
    int Write(const char* data, size_t size, uint64_t contentSize) {
        // The bar is created on the first call that reports a content size above 1 MiB and is kept
        // for the rest of the fetch. For example, a 5242880-byte resource gets a bar with a 5 MiB
        // total.
        if (showProgress && !progress && contentSize > kProgressThreshold)
            progress = std::make_unique<ProgressBar>(static_cast<int64_t>(contentSize));
        out.write(data, static_cast<std::streamsize>(size));
        // A failed stream write returns 1 and does not advance the bar.
        if (!out)
            return 1;
        if (progress)
            progress->Advance(size);
        return 0;
    }

    std::ostream& out;
    bool showProgress;
    std::unique_ptr<ProgressBar> progress;
};

// A file written under a temporary name beside the target and renamed into place on Commit.
class PendingFile {
  public:
    // The temporary name is the target's name plus the process id, so out.img becomes
    // out.img.tessactl-4242. It is in the same directory as the target, so the final rename stays
    // within that directory. trunc discards anything left under that name.
    explicit PendingFile(const std::string& target)
        : target(target), temporary(target + ".tessactl-" + std::to_string(::getpid())) {
        stream.open(temporary, std::ios::binary | std::ios::trunc);
        if (!stream)
            throw std::runtime_error("cannot create " + temporary);
    }
    // Without Commit, including when a failure unwinds Get, the partial file is removed and the
    // target is left untouched; errors from the removal are ignored.
    ~PendingFile() {
        if (!committed) {
            std::error_code ignored;
            fs::remove(temporary, ignored);
        }
    }
    std::ostream& Stream() { return stream; }
    // Closing flushes the buffered content and exposes any write error before the rename. If
    // fs::rename throws, committed stays false and the destructor removes the temporary file.
    void Commit() {
        stream.close();
        if (!stream)
            throw std::runtime_error("cannot finish writing " + temporary);
        fs::rename(temporary, target);
        committed = true;
    }

  private:
    std::string target;
    std::string temporary;
    std::ofstream stream;
    bool committed = false;
};

// Always throws, mapping each status other than served to an exit status and a message. The
// service's message is appended except for a closed connection and a stopped fetch.
void ReportFailure(const tessa_result& result, const std::string& path) {
    switch (result.status) {
        case TESSA_REFUSED:
            throw GetFailed(kExitAccessDenied,
                            "access to " + path + " refused (error 1): " + result.message);
        case TESSA_NOT_FOUND:
            throw GetFailed(kExitNotFound, path + " not found (error 2): " + result.message);
        case TESSA_SERVICE_ERROR:
            throw GetFailed(kExitFailed,
                            "error " + std::to_string(result.error_code) + ": " + result.message);
        case TESSA_CLOSED_WITHOUT_ANSWER:
            throw GetFailed(kExitNoResponse,
                            "tessad closed the connection without a response: it refused the "
                            "request or failed on its side; its log has the reason");
        case TESSA_STOPPED:
            throw GetFailed(kExitFailed, "cannot write the content");
        default:
            throw GetFailed(kExitFailed,
                            std::string(tessa_status_name(result.status)) + ": " + result.message);
    }
}

// The order matters. The local check runs before any output file is created. The fetch then
// streams through ContentWriter. The file is committed only after a served result and a flush.
void Get(const GetOptions& options) {
    if (options.localCheck) {
        if (std::optional<std::string> missing = LocallyMissing(options.path, options.configFile)) {
            throw GetFailed(kExitNotFound,
                            options.path + " not found: " + *missing +
                                " (checked locally; --no-local-check asks the service, which "
                                "answers a missing resource only after 60 to 300 s)");
        }
    }
    // Progress is shown only when standard error is a terminal, so redirected output gets no
    // carriage-return redraws.
    bool showProgress = ::isatty(STDERR_FILENO) == 1;
    std::unique_ptr<PendingFile> file;
    if (!options.output.empty())
        file = std::make_unique<PendingFile>(options.output);
    std::ostream& out = file ? file->Stream() : std::cout;
    ContentWriter writer(out, showProgress);
    tessa_result result;
    // --timeout is limited to 1..86400 s, so the value in milliseconds is at most 86400000 and
    // fits in an int. The default of 600 s becomes 600000 ms.
    tessa_fetch_cb(options.socket.c_str(), options.path.c_str(), options.grantRules.c_str(),
                   options.denyRules.c_str(), options.timeoutSeconds * 1000, &ContentWriter::Write,
                   &writer, &result);
    // Finished before the status check so that a shown bar is ended even when an error message
    // follows.
    writer.Finish();
    if (result.status != TESSA_SERVED)
        ReportFailure(result, options.path);
    out.flush();
    if (file)
        file->Commit();
}

}  // namespace

void AddGetCommands(CLI::App& app) {
    // The callback captures this shared pointer, so the storage the parser writes into lives as
    // long as the command.
    auto options = std::make_shared<GetOptions>();
    CLI::App* get = app.add_subcommand("get", "Fetch one resource from the running service");
    get->add_option("path", options->path, "Resource path, e.g. /images/debian-12/")->required();
    get->add_option("--grant", options->grantRules, "Grant rules (';'-separated regexes)");
    get->add_option("--deny", options->denyRules, "Deny rules (';'-separated regexes)");
    get->add_option("-o,--output", options->output,
                    "Write the content to FILE (created only when complete)");
    get->add_option("--socket", options->socket, "Service socket")->capture_default_str();
    get->add_option("--timeout", options->timeoutSeconds,
                    "Seconds to wait for each step (a missing resource is answered after "
                    "60..300 s)")
        ->capture_default_str()
        ->check(CLI::Range(1, 86400));
    // The leading '!' makes CLI11 store false when --no-local-check is given; otherwise the value
    // stays true.
    get->add_flag("!--no-local-check", options->localCheck,
                  "Ask the service even when the repository, readable here, lacks the path");
    get->add_option("--config", options->configFile,
                    "Configuration file that, with the store, names the repository for the local "
                    "check")
        ->capture_default_str();
    get->footer(
        "Before asking, a caller who can read the repository (root, usually) has the path checked "
        "there: a missing one fails at once, naming the missing part.\n"
        "Exit status: 0 done; 1 failed (connection, truncated or malformed answer); 3 access "
        "refused by the rules (error 1); 4 not found (error 2, or missing in the repository); 5 "
        "closed without a response.");
    // Unwinding to this handler has already destroyed any uncommitted PendingFile, so std::exit
    // leaves no temporary file behind. Other exceptions propagate out of the callback.
    get->callback([options] {
        try {
            Get(*options);
        } catch (const GetFailed& failure) {
            std::cerr << "tessactl get: " << failure.what() << '\n';
            std::exit(failure.status);
        }
    });
}
