// What an operator's scraper and log reader see: the metrics in both text forms, read by the
// Prometheus client's own parsers, move as a table of requests says; the access log has one
// line per request with who asked, how it ended, the bytes and the time taken.
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include "tests/integration/tessadFixture.h"

namespace Tessary::IntegrationTest {
namespace {

namespace fs = std::filesystem;

constexpr char kContent[] = "metrics test content";
// sizeof counts the terminating NUL, so one is taken off: the 20 characters of kContent give 21,
// minus one is 20, the byte count the metrics and the access log report.
constexpr size_t kContentSize = sizeof kContent - 1;
// The reader's exit status that SetUp treats as the parser being unavailable, skipping the suite
// with the reader's own message instead of failing.
constexpr int kParserMissing = 77;

// Sample ("name{labels}") to value.
using Samples = std::map<std::string, double>;

// What one run of the reader gave back; status stays -1 when popen fails or the reader did not
// exit normally.
struct Parsed {
    int status = -1;  // the reader's exit status
    std::string output;
    Samples samples;
};

// Runs the Prometheus client's parser for `form` over `text`.
Parsed ParseWithPrometheusClient(const std::string& form, const std::string& text,
                                 const fs::path& scratch) {
    // The text goes through a file in the scratch directory, named by its form, and is fed to the
    // reader's standard input; stderr is merged into output so a parser's complaint shows up in
    // parsed.output.
    fs::path input = scratch / ("metrics." + form);
    std::ofstream(input) << text;
    std::string command =
        std::string(READ_METRICS_SCRIPT) + " " + form + " < " + input.string() + " 2>&1";
    Parsed parsed;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return parsed;
    char buffer[4096];
    // Reads until fread returns 0, at end of output or on an error.
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        parsed.output.append(buffer, n);
    int status = ::pclose(pipe);
    parsed.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::istringstream lines(parsed.output);
    for (std::string line; std::getline(lines, line);) {
        // Each line is taken as sample, a space, then value; splitting at the last space keeps a
        // label value with spaces inside the sample name, lines without a space are skipped, and
        // std::stod throws on a value that is not a number.
        size_t space = line.rfind(' ');
        if (space != std::string::npos)
            parsed.samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
    }
    return parsed;
}

// Builds the key the reader prints, e.g. Outcome("tessad_requests_total", "refused") gives
// tessad_requests_total{outcome="refused"}.
std::string Outcome(const std::string& name, const std::string& outcome) {
    return name + "{outcome=\"" + outcome + "\"}";
}

class MetricsTest : public TessadTest {
  protected:
    void SetUp() override {
        host.AddFile("a/x", kContent);
        ASSERT_TRUE(host.StartServing());
        // One probe run here lets a missing parser skip every test at once rather than fail each
        // one.
        Parsed probe = Parse("openmetrics");
        if (probe.status == kParserMissing)
            GTEST_SKIP() << probe.output;
    }

    Parsed Parse(const std::string& form) const {
        // Any form other than "openmetrics" asks tessactl for the older text form.
        std::string flag = form == "openmetrics" ? "--openmetrics" : "--prometheus";
        TessadHost::ToolResult printed = host.RunTessactl({"status", flag});
        EXPECT_EQ(printed.exitCode, 0) << printed.output;
        return ParseWithPrometheusClient(form, printed.output, host.Root());
    }

    // Always the openmetrics form; a parse failure is reported, but the caller still gets whatever
    // samples were read.
    Samples Current() const {
        Parsed parsed = Parse("openmetrics");
        EXPECT_EQ(parsed.status, 0) << parsed.output;
        return parsed.samples;
    }
};

// One row of the table: send drives a request through the host, and moves lists the samples it
// must change and by how much.
struct RequestCase {
    std::string name;
    std::function<void(const TessadHost&)> send;
    // Samples that move by this much; every other request outcome stays.
    Samples moves;
};

TEST_F(MetricsTest, BothFormsParseAndTheValuesMoveAsTheRequestsSay) {
    const std::string requests = "tessad_requests_total";
    const std::string durations = "tessad_request_duration_seconds_count";
    const double size = kContentSize;
    // The order matters: the first fetch is a miss that writes the copy, so the same fetch next is
    // a hit.
    const RequestCase cases[] = {
        {"miss, then written through",
         [](const TessadHost& h) { ExpectContent(h.Fetch("/a/x"), kContent); },
         {{Outcome(requests, "served_from_datastore"), 1},
          {Outcome(durations, "served_from_datastore"), 1},
          {"tessad_cache_misses_total{}", 1},
          {"tessad_cache_copies_written_total{}", 1},
          {"tessad_sent_bytes_total{source=\"repository\"}", size},
          {"tessad_cache_files{}", 1}}},
        {"hit",
         [](const TessadHost& h) { ExpectContent(h.Fetch("/a/x"), kContent); },
         {{Outcome(requests, "served_from_cache"), 1},
          {Outcome(durations, "served_from_cache"), 1},
          {"tessad_cache_hits_total{}", 1},
          {"tessad_sent_bytes_total{source=\"cache\"}", size}}},
        {"refusal",
         [](const TessadHost& h) {
             // The ".*" argument makes the service refuse /a/x, which the header must report as
             // kErrorAccessDenied.
             EXPECT_EQ(h.Fetch("/a/x", "", ".*").result.header.errorCode,
                       Protocol::kErrorAccessDenied);
         },
         {{Outcome(requests, "refused"), 1}, {Outcome(durations, "refused"), 1}}},
        {"malformed",
         [](const TessadHost& h) { EXPECT_TRUE(h.SendRaw(BigEndian32(0)).closed); },
         {{Outcome(requests, "malformed"), 1}, {Outcome(durations, "malformed"), 1}}},
    };
    for (const RequestCase& c : cases) {
        SCOPED_TRACE(c.name);
        Samples before = Current();
        c.send(host);
        Samples after;
        // A request is counted whole once the service lets go of it, just after the client
        // has its answer.
        EXPECT_TRUE(WaitUntil(
            [&] {
                after = Current();
                // A sample absent from a map reads as 0 through operator[], so a sample that first
                // appears after the request counts from zero; the exact comparison holds because
                // deltas are counts and byte sizes.
                for (const auto& [sample, delta] : c.moves) {
                    if (after[sample] - before[sample] != delta)
                        return false;
                }
                return true;
            },
            "the metrics move"));
        // Only outcome-labelled request and duration samples are held still; byte, cache and gauge
        // samples outside moves may change freely.
        for (const auto& [sample, value] : after) {
            bool outcomeSample =
                sample.starts_with(requests + "{") || sample.starts_with(durations + "{");
            if (outcomeSample && !c.moves.contains(sample)) {
                EXPECT_EQ(value, before[sample]) << sample;
            }
        }
    }

    // A missing resource counts at once; its answer waits, and so does its response time.
    Samples before = Current();
    // The connection stays open so the delayed not-found answer has somewhere to wait.
    Client::UnixStream waiting = host.Connect();
    ASSERT_EQ(waiting.SendAll(FetchRequestMap("/a/missing").Encoded(), 10000).status,
              Client::IoStatus::Ok);
    EXPECT_TRUE(WaitUntil(
        [&] {
            Samples now = Current();
            // The gauges are compared as absolute values, so this connection must be the only one
            // open and the only answer waiting.
            return now[Outcome(requests, "not_found")] - before[Outcome(requests, "not_found")] ==
                       1 &&
                   now["tessad_waiting_answers{}"] == 1 && now["tessad_open_connections{}"] == 1;
        },
        "the not-found request counted and its answer waiting"));

    // The older text form, for the node exporter, says the same.
    Parsed text = Parse("prometheus");
    // The older form is compared against openmetrics values read just after it, with no request
    // sent between the two reads.
    ASSERT_EQ(text.status, 0) << text.output;
    Samples now = Current();
    for (const char* sample :
         {"tessad_requests_total{outcome=\"served_from_cache\"}", "tessad_cache_hits_total{}",
          "tessad_sent_bytes_total{source=\"cache\"}"})
        EXPECT_EQ(text.samples[sample], now[sample]) << sample;
    // TESSAD_VERSION is spliced into the sample name by string-literal concatenation.
    EXPECT_EQ(text.samples["tessad_build_info{version=\"" TESSAD_VERSION "\"}"], 1);
    // A start time in Unix seconds, not zero or a time since start.
    EXPECT_GT(text.samples["tessad_start_time_seconds{}"], 1.7e9);
}

// Splits "key=value" fields; the path is the rest of the line after "path=".
std::map<std::string, std::string> Fields(const std::string& line) {
    std::map<std::string, std::string> fields;
    // Worked example: "T pid=5 outcome=refused path=/a b" gives time "T", pid "5", outcome
    // "refused" and path "/a b"; the 6 skipped is the length of " path=", and without it the whole
    // line is split and path is empty.
    size_t pathAt = line.find(" path=");
    std::istringstream words(line.substr(0, pathAt));
    std::string word;
    // The first word, which carries no '=', is the timestamp.
    words >> fields["time"];
    while (words >> word) {
        size_t equals = word.find('=');
        // A word without '=' makes equals npos, so both key and value become the whole word, since
        // npos + 1 wraps to 0.
        fields[word.substr(0, equals)] = word.substr(equals + 1);
    }
    fields["path"] = pathAt == std::string::npos ? "" : line.substr(pathAt + 6);
    return fields;
}

std::vector<std::string> AccessLines(const TessadHost& host) {
    // A log file that does not exist yields no lines.
    std::ifstream file(host.Root() / "var/log/tessad-access.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);)
        lines.push_back(line);
    return lines;
}

TEST_F(MetricsTest, AccessLogHasOneLinePerRequestWithWhoAskedAndHowItEnded) {
    struct Case {
        std::string name;
        std::function<void(const TessadHost&)> send;
        std::string outcome;
        std::string bytes;
        std::string path;  // as logged
    };
    // The tab in the refused path is logged escaped as backslash-t, and a malformed request,
    // having no path, is logged as "-".
    const Case cases[] = {
        {"from the repository", [](const TessadHost& h) { h.Fetch("/a/x"); },
         "served_from_datastore", std::to_string(kContentSize), "/a/x"},
        {"from the cache", [](const TessadHost& h) { h.Fetch("/a/x"); }, "served_from_cache",
         std::to_string(kContentSize), "/a/x"},
        {"refused", [](const TessadHost& h) { h.Fetch("/a/x\ty", "", ".*"); }, "refused", "0",
         "/a/x\\ty"},
        {"malformed", [](const TessadHost& h) { h.SendRaw(BigEndian32(0)); }, "malformed", "0",
         "-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Lines are counted first so the check below can demand exactly one new line for this
        // request.
        size_t before = AccessLines(host).size();
        // The first fetch's copy must be committed before the second can hit it.
        if (c.outcome == "served_from_cache") {
            // The copy is taken as committed once the cache directory exists and holds anything.
            ASSERT_TRUE(WaitUntil(
                [&] { return fs::exists(host.CacheDir()) && !fs::is_empty(host.CacheDir()); },
                "the copy committed"));
        }
        c.send(host);
        std::vector<std::string> lines;
        ASSERT_TRUE(WaitUntil(
            [&] {
                lines = AccessLines(host);
                return lines.size() > before;
            },
            "an access log line"));
        ASSERT_EQ(lines.size(), before + 1);
        std::map<std::string, std::string> fields = Fields(lines.back());
        // Who asked is this test process, so the pid and uid must be its own.
        EXPECT_EQ(fields["pid"], std::to_string(::getpid())) << lines.back();
        EXPECT_EQ(fields["uid"], std::to_string(::getuid())) << lines.back();
        EXPECT_EQ(fields["outcome"], c.outcome) << lines.back();
        EXPECT_EQ(fields["bytes"], c.bytes) << lines.back();
        EXPECT_EQ(fields["path"], c.path) << lines.back();
        EXPECT_THAT(
            fields["time"],
            testing::MatchesRegex("20[0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9:]{8}\\.[0-9]{6}Z"));
        EXPECT_THAT(fields["duration"], testing::MatchesRegex("[0-9]+\\.[0-9]{6}"));
        EXPECT_LT(std::stod(fields["duration"]), 30.0) << lines.back();
    }
}

TEST_F(MetricsTest, AccessLogCanBeTurnedOff) {
    // The log left by SetUp's service is removed so that its absence below reflects only the new
    // configuration.
    fs::remove(host.Root() / "var/log/tessad-access.log");
    // An empty accessLog element turns the log off; StartServing starts the service again with it.
    host.WriteConfig("<accessLog></accessLog>");
    ASSERT_TRUE(host.StartServing());
    ExpectContent(host.Fetch("/a/x"), kContent);
    // Waiting for this line makes sure the service has read the setting before the file's absence
    // is checked.
    EXPECT_TRUE(host.WaitForLog("Found config accessLog="));
    EXPECT_FALSE(fs::exists(host.Root() / "var/log/tessad-access.log"));
}

}  // namespace
}  // namespace Tessary::IntegrationTest
