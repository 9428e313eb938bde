// tessa_loadgen: N concurrent clients, each making one-request connections for a bounded time,
// against the service's socket or an HTTP server's; every response's byte count is checked. It
// prints one machine-readable "RESULT key=value ..." line and one line for people.
//
// --hold N instead opens N connections, sends the request on each and keeps them open (until
// SIGTERM, SIGINT or --duration), to measure what waiting clients cost the server.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "bench/load/connectionHolder.h"
#include "bench/load/loadClient.h"
#include "bench/load/protocol.h"
#include "bench/load/unixSocket.h"

namespace {

using namespace Tessary::Bench;

// CLI11 fills these fields from the command line; each default here applies when its flag is
// absent.
struct Options {
    std::string socketPath;
    std::string protocol = "tessad";
    std::vector<std::string> resources;
    std::string grantRules;
    std::string label;
    unsigned concurrency = 1;
    double durationSeconds = 5.0;
    uint64_t requestsPerClient = 0;
    // Left empty when --expect-size is absent, which means no length check; that differs from
    // requiring length 0.
    std::optional<uint64_t> expectedSize;
    std::string verifyFile;
    // Any value above zero switches main from the load run to the hold run.
    size_t hold = 0;
};

void AddOptions(CLI::App& app, Options& options) {
    app.add_option("--socket", options.socketPath, "server's UNIX socket")->required();
    app.add_option("--protocol", options.protocol, "tessad or http")
        ->check(CLI::IsMember({"tessad", "http"}));
    // Being a vector, the option may be repeated, and each occurrence adds one resource.
    app.add_option("--resource", options.resources,
                   "resource path to request; given more than once, each client's requests "
                   "cycle through them")
        ->required();
    // MakeProtocol throws if these rules are given with http.
    app.add_option("--grant-rules", options.grantRules,
                   "';'-separated grant rules sent with every request (tessad only)");
    app.add_option("--label", options.label, "name of this case in the output");
    app.add_option("--concurrency", options.concurrency, "concurrent clients")
        ->check(CLI::Range(1u, 4096u));
    // The hold run truncates this to whole seconds.
    app.add_option("--duration", options.durationSeconds,
                   "seconds during which requests start (hold: longest hold)")
        ->check(CLI::PositiveNumber);
    app.add_option("--requests", options.requestsPerClient,
                   "stop each client after this many requests (0: run for the duration)");
    app.add_option("--expect-size", options.expectedSize, "required content length");
    // When given, RunLoad takes the file's size as the expected length, replacing --expect-size.
    app.add_option("--verify", options.verifyFile,
                   "compare every response with this file's bytes (implies its size)")
        ->check(CLI::ExistingFile);
    app.add_option("--hold", options.hold,
                   "open this many connections with a request each and hold them");
}

std::string ReadWholeFile(const std::string& path) {
    // Opened in binary mode so the bytes compared are exactly those on disk.
    std::ifstream file(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // istreambuf_iterator reads the stream buffer directly and sets no stream flags, so the state
    // seen here is the one left by opening the file; a failed open sets failbit and throws.
    if (!file.good() && !file.eof()) {
        throw std::runtime_error("cannot read " + path);
    }
    return bytes;
}

// A client still inside a request this long after the end of the run is stuck: the server
// never finished its response. Threads cannot be cancelled, so the whole run ends there.
constexpr std::chrono::seconds kStuckAfter{30};

// _Exit skips destructors, so the joinable threads are never destroyed; stdio is flushed first
// because _Exit does not flush it. Exit status 3 stands apart from 1 (errors in the run) and 2
// (setup exceptions).
[[noreturn]] void AbandonStuckRun(unsigned stuck, unsigned concurrency) {
    std::fprintf(stderr,
                 "tessa_loadgen: %u of %u clients still inside a request %lld s after the end of "
                 "the run: the server stalled\n",
                 stuck, concurrency, static_cast<long long>(kStuckAfter.count()));
    std::fflush(nullptr);
    std::_Exit(3);
}

ClientStats RunClients(const ClientSettings& settings, unsigned concurrency) {
    // All clients are built before any thread starts; each thread gets a raw pointer to its own
    // client.
    std::vector<std::unique_ptr<LoadClient>> clients;
    for (unsigned i = 0; i < concurrency; ++i) {
        clients.push_back(std::make_unique<LoadClient>(settings));
    }
    std::mutex lock;
    std::condition_variable clientDone;
    unsigned finished = 0;
    std::vector<std::thread> threads;
    for (auto& client : clients) {
        // The lock, condition variable and counter are captured by reference; they outlive the
        // threads because the threads are joined, or the process exits, before this function
        // returns.
        threads.emplace_back([&, run = client.get()] {
            run->Run();
            std::lock_guard guard(lock);
            ++finished;
            clientDone.notify_one();
        });
    }
    {
        std::unique_lock guard(lock);
        // With a predicate, wait_until returns false only when the limit passes with clients still
        // running. For a 5 s run, the limit is 35 s after the run started.
        if (!clientDone.wait_until(guard, settings.deadline + kStuckAfter,
                                   [&] { return finished == concurrency; })) {
            AbandonStuckRun(concurrency - finished, concurrency);
        }
    }
    // Once every client has counted itself finished, the joins only wait for the threads to
    // return.
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Merging only after the joins means each client's stats were touched by its own thread alone.
    ClientStats total;
    for (const auto& client : clients) {
        total.Merge(client->Stats());
    }
    return total;
}

constexpr size_t kErrorsShown = 5;

void Report(const Options& options, const ClientStats& stats, double seconds) {
    // seconds is wall time to the end of the slowest client, and only correct responses count
    // toward rps and mbps.
    double rps = static_cast<double>(stats.requests) / seconds;
    double mbps = static_cast<double>(stats.contentBytes) / seconds / 1e6;
    uint64_t p50 = stats.latency.Percentile(0.50);
    uint64_t p99 = stats.latency.Percentile(0.99);
    // Without --label, the first resource names the case.
    std::string label = options.label.empty() ? options.resources.front() : options.label;
    std::printf(
        "RESULT label=%s protocol=%s concurrency=%u requests=%llu errors=%llu seconds=%.3f "
        "rps=%.1f mbps=%.2f p50_us=%llu p99_us=%llu max_us=%llu\n",
        label.c_str(), options.protocol.c_str(), options.concurrency,
        static_cast<unsigned long long>(stats.requests),
        static_cast<unsigned long long>(stats.errors), seconds, rps, mbps,
        static_cast<unsigned long long>(p50), static_cast<unsigned long long>(p99),
        static_cast<unsigned long long>(stats.latency.Max()));
    std::printf(
        "%s over %s, %u clients: %.0f req/s, %.1f MB/s, p50 %.3f ms, p99 %.3f ms, "
        "%llu errors in %.2f s\n",
        label.c_str(), options.protocol.c_str(), options.concurrency, rps, mbps,
        static_cast<double>(p50) / 1e3, static_cast<double>(p99) / 1e3,
        static_cast<unsigned long long>(stats.errors), seconds);
    // Each client keeps at most three messages, so fewer messages than errors may be available.
    size_t shown = std::min(stats.firstErrors.size(), kErrorsShown);
    for (size_t i = 0; i < shown; ++i) {
        std::fprintf(stderr, "error: %s\n", stats.firstErrors[i].c_str());
    }
    // The remainder counts errors, not kept messages; for example, 12 errors with 5 shown prints
    // "7 more".
    if (stats.errors > shown) {
        std::fprintf(stderr, "error: ... and %llu more\n",
                     static_cast<unsigned long long>(stats.errors - shown));
    }
}

int RunLoad(const Options& options, const SocketAddress& address,
            const std::vector<std::unique_ptr<Protocol>>& protocols) {
    std::string expectedContent;
    ClientSettings settings;
    settings.address = &address;
    // These are borrowed pointers; main owns the protocols for the whole run.
    for (const auto& protocol : protocols)
        settings.protocols.push_back(protocol.get());
    settings.expectedLength = options.expectedSize;
    if (!options.verifyFile.empty()) {
        expectedContent = ReadWholeFile(options.verifyFile);
        // The view points into the local string, which lives until RunLoad returns, after every
        // client has finished.
        settings.expectedContent = expectedContent;
        settings.expectedLength = expectedContent.size();
    }
    settings.maxRequests = options.requestsPerClient;
    Clock::time_point start = Clock::now();
    // Fractional seconds convert exactly enough for a deadline; for example, 0.5 gives 500 ms
    // after start.
    settings.deadline = start + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(options.durationSeconds));
    ClientStats stats = RunClients(settings, options.concurrency);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    Report(options, stats, seconds);
    // A run with no correct response also fails, even when it had no errors.
    return stats.errors == 0 && stats.requests > 0 ? 0 : 1;
}

int RunHold(const Options& options, const SocketAddress& address, const Protocol& protocol) {
    // Raised before any connection is opened, so the held descriptors fit under the soft limit.
    RaiseOpenFilesLimit(options.hold);
    ConnectionHolder holder(address, protocol);
    holder.Open(options.hold, std::cout);
    // Truncation turns 2.9 into 2 s, and any duration below 1 s into an immediate close.
    auto maxWait = std::chrono::seconds(static_cast<long>(options.durationSeconds));
    HoldResult result = holder.HoldAndClose(maxWait);
    std::printf("RESULT hold=%zu sent=%zu failed=%zu answered_early=%zu\n", options.hold,
                result.sent, result.failed, result.answeredEarly);
    // Any failed connection or early answer makes the hold fail.
    return result.failed == 0 && result.answeredEarly == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"tessa_loadgen: load generator for tessad and, for comparison, HTTP servers"};
    Options options;
    AddOptions(app, options);
    CLI11_PARSE(app, argc, argv);
    try {
        SocketAddress address(options.socketPath);
        std::vector<std::unique_ptr<Protocol>> protocols;
        for (const std::string& resource : options.resources)
            protocols.push_back(MakeProtocol(options.protocol, resource, options.grantRules));
        // The hold run uses only the first resource.
        return options.hold > 0 ? RunHold(options, address, *protocols.front())
                                : RunLoad(options, address, protocols);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "tessa_loadgen: %s\n", error.what());
        // Status 2 covers setup failures, such as a bad protocol name or an unreadable --verify
        // file.
        return 2;
    }
}
