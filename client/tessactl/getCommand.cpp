// "get": fetches one resource through the client library, to standard output or to a file that
// appears only once it is complete.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>

#include "client/lib/client.h"
#include "client/tessactl/commands.h"
#include "client/tessactl/localCheck.h"
#include "client/tessactl/progressBar.h"
#include "lib/protocol/protocol.h"
#include "platform/util/util.h"
#include "service/tsContext.h"

namespace {

namespace fs = std::filesystem;
using Tessary::Client::FetchOutcome;

constexpr const char* kDefaultSocket = "/var/run/tessad.sock";
constexpr int64_t kProgressThreshold = 1 << 20;

enum ExitStatus {
    kExitFailed = 1,
    kExitAccessDenied = 3,
    kExitNotFound = 4,
    kExitNoResponse = 5,
};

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

class ContentWriter : public Tessary::Client::ResponseHandler {
  public:
    ContentWriter(std::ostream& out, bool showProgress) : out(out), showProgress(showProgress) {}

    void OnHeader(const Tessary::Client::ResponseHeader& header) override {
        if (showProgress && header.errorCode == Tessary::Protocol::kErrorNone &&
            header.contentSize > kProgressThreshold) {
            progress = std::make_unique<ProgressBar>(header.contentSize);
        }
    }

    void OnContent(const char* data, size_t size) override {
        out.write(data, static_cast<std::streamsize>(size));
        if (!out)
            throw std::runtime_error("cannot write the content");
        if (progress)
            progress->Advance(size);
    }

    void Finish() {
        if (progress)
            progress->Finish();
    }

  private:
    std::ostream& out;
    bool showProgress;
    std::unique_ptr<ProgressBar> progress;
};

// A file written under a temporary name beside the target and renamed into place on Commit.
class PendingFile {
  public:
    explicit PendingFile(const std::string& target)
        : target(target), temporary(target + ".tessactl-" + std::to_string(::getpid())) {
        stream.open(temporary, std::ios::binary | std::ios::trunc);
        if (!stream)
            throw std::runtime_error("cannot create " + temporary);
    }
    ~PendingFile() {
        if (!committed) {
            std::error_code ignored;
            fs::remove(temporary, ignored);
        }
    }
    std::ostream& Stream() { return stream; }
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

void ReportFailure(const Tessary::Client::FetchResult& result, const std::string& path) {
    const auto& header = result.header;
    switch (result.outcome) {
        case FetchOutcome::ErrorResponse:
            if (header.errorCode == Tessary::Protocol::kErrorAccessDenied) {
                throw GetFailed(kExitAccessDenied,
                                "access to " + path + " refused (error 1): " + header.errorMessage);
            }
            if (header.errorCode == Tessary::Protocol::kErrorNotFound) {
                throw GetFailed(kExitNotFound,
                                path + " not found (error 2): " + header.errorMessage);
            }
            throw GetFailed(kExitFailed, "error " + std::to_string(header.errorCode) + ": " +
                                             header.errorMessage);
        case FetchOutcome::ClosedWithoutResponse:
            throw GetFailed(kExitNoResponse,
                            "tessad closed the connection without a response: it refused the "
                            "request or failed on its side; its log has the reason");
        default:
            throw GetFailed(kExitFailed, std::string(Tessary::Client::OutcomeName(result.outcome)) +
                                             ": " + result.detail);
    }
}

void Get(const GetOptions& options) {
    if (options.localCheck) {
        if (std::optional<std::string> missing = LocallyMissing(options.path, options.configFile)) {
            throw GetFailed(kExitNotFound,
                            options.path + " not found: " + *missing +
                                " (checked locally; --no-local-check asks the service, which "
                                "answers a missing resource only after 60 to 300 s)");
        }
    }
    Tessary::Client::FetchRequest request{options.path, options.grantRules, options.denyRules};
    Tessary::Client::FetchOptions fetchOptions;
    fetchOptions.timeoutMs = options.timeoutSeconds * 1000;
    bool showProgress = ::isatty(STDERR_FILENO) == 1;

    std::unique_ptr<PendingFile> file;
    if (!options.output.empty())
        file = std::make_unique<PendingFile>(options.output);
    std::ostream& out = file ? file->Stream() : std::cout;
    ContentWriter writer(out, showProgress);
    auto result = Tessary::Client::Fetch(options.socket, request, writer, fetchOptions);
    writer.Finish();
    if (result.outcome != FetchOutcome::Success)
        ReportFailure(result, options.path);
    out.flush();
    if (file)
        file->Commit();
}

}  // namespace

void AddGetCommands(CLI::App& app) {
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
    get->callback([options] {
        try {
            Get(*options);
        } catch (const GetFailed& failure) {
            std::cerr << "tessactl get: " << failure.what() << '\n';
            std::exit(failure.status);
        }
    });
}
