// tessa_soak: runs many kinds of connection at once against a live service for a while, from
// good requests checked byte for byte to garbage, dribblers and connections that are held or
// dropped, and then checks that the service is still alive and has given back its descriptors.
// Prints the counts per kind and the service's figures; exits 1 on any failure.
#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "bench/soak/serviceProbe.h"
#include "bench/soak/soakCases.h"

namespace {

using namespace Tessary::Soak;
using Clock = std::chrono::steady_clock;

struct Settings {
    std::string socket;
    std::string repository;
    std::string cacheDirectory;
    pid_t pid = 0;
    int seconds = 60;
    int workers = 8;
    int validEvery = 4;
    int settleSeconds = 20;
    size_t descriptorTolerance = 4;
    // The same number makes the same random choices, so a failing run can be repeated.
    uint64_t runNumber = std::random_device{}();
};

constexpr size_t kKinds = static_cast<size_t>(CaseKind::kCount);
constexpr size_t kFailuresShown = 10;

struct KindCounts {
    uint64_t total = 0;
    std::array<uint64_t, 3> endings{};  // by Ending
    uint64_t failed = 0;
    double slowestSeconds = 0;
};

// Record is called by the workers; everything else once they have finished.
class Tally {
  public:
    void Record(const CaseResult& result) {
        std::lock_guard lock(mutex);
        KindCounts& counts = kinds[static_cast<size_t>(result.kind)];
        ++counts.total;
        ++counts.endings[static_cast<size_t>(result.ending)];
        counts.slowestSeconds = std::max(counts.slowestSeconds, result.seconds);
        if (result.failure != Failure::None) {
            ++counts.failed;
            ++failures[static_cast<size_t>(result.failure)];
            if (details.size() < kFailuresShown) {
                details.push_back(std::string(KindName(result.kind)) + ": " + result.detail);
            }
        }
    }

    void Print() const {
        std::printf("%-14s %8s %9s %8s %9s %7s %10s\n", "case", "count", "answered", "closed",
                    "left-open", "failed", "slowest s");
        uint64_t total = 0;
        for (size_t kind = 0; kind < kKinds; ++kind) {
            const KindCounts& counts = kinds[kind];
            total += counts.total;
            std::printf("%-14s %8lu %9lu %8lu %9lu %7lu %10.3f\n",
                        KindName(static_cast<CaseKind>(kind)), counts.total, counts.endings[0],
                        counts.endings[1], counts.endings[2], counts.failed, counts.slowestSeconds);
        }
        std::printf("%-14s %8lu\n", "all", total);
        std::printf("failures: wrong bytes %lu, slow good requests %lu, unexpected %lu\n",
                    Failures(Failure::WrongBytes), Failures(Failure::Slow),
                    Failures(Failure::Unexpected));
        for (const std::string& detail : details) {
            std::printf("  %s\n", detail.c_str());
        }
    }

    uint64_t Failures(Failure failure) const { return failures[static_cast<size_t>(failure)]; }
    // Connections the soak closed early that may have been waiting for a delayed answer: a
    // service that does not notice such a close keeps their descriptors until the delay ends.
    uint64_t ClosedWhileDelayed() const {
        uint64_t count = 0;
        for (CaseKind kind : {CaseKind::Missing, CaseKind::ControlPath, CaseKind::BitFlip,
                              CaseKind::RandomFields}) {
            count +=
                kinds[static_cast<size_t>(kind)].endings[static_cast<size_t>(Ending::LeftOpen)];
        }
        return count;
    }

    uint64_t AllFailures() const {
        return Failures(Failure::WrongBytes) + Failures(Failure::Slow) +
               Failures(Failure::Unexpected);
    }

  private:
    std::mutex mutex;
    std::array<KindCounts, kKinds> kinds{};
    std::array<uint64_t, 4> failures{};
    std::vector<std::string> details;
};

void PrintFigures(const char* when, const ServiceFigures& figures) {
    std::printf("service %-6s descriptors %zu (sockets %zu, kept for reuse %zu), RSS %.1f MiB\n",
                when, figures.descriptors, figures.socketDescriptors, figures.keptForReuse,
                figures.rssKiB / 1024.0);
}

// The descriptors that must come back: those kept for reuse are bounded by the service.
size_t Unkept(const ServiceFigures& figures) {
    return figures.descriptors - figures.keptForReuse;
}

// Every resource once, checked: the service is serving, and what it opens lazily (cache files,
// pool threads, log files) is open before the idle figures are taken.
bool WarmUp(const Settings& settings, const std::vector<Resource>& resources) {
    CaseRunner runner(settings.socket, resources, settings.runNumber);
    for (size_t i = 0; i < resources.size() * 2; ++i) {
        CaseResult result = runner.Run(CaseKind::Valid);
        if (result.failure != Failure::None) {
            std::printf("warm-up failed: %s\n", result.detail.c_str());
            return false;
        }
    }
    return true;
}

// Waits up to the settle time for the descriptors not kept for reuse to come back to their idle
// count plus the tolerance; the last figures taken.
std::optional<ServiceFigures> Settle(const Settings& settings, const ServiceProbe& probe,
                                     size_t idleUnkept) {
    auto deadline = Clock::now() + std::chrono::seconds(settings.settleSeconds);
    std::optional<ServiceFigures> figures;
    for (;;) {
        figures = probe.Figures();
        if (!figures || Unkept(*figures) <= idleUnkept + settings.descriptorTolerance ||
            Clock::now() >= deadline) {
            return figures;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

int Soak(const Settings& settings) {
    std::vector<Resource> resources = LoadRepository(settings.repository);
    ServiceProbe probe(settings.pid, {settings.repository, settings.cacheDirectory});
    std::printf(
        "soak: %d s, %d workers, a good request every %d cases, run number %lu, %zu resources\n",
        settings.seconds, settings.workers, settings.validEvery, settings.runNumber,
        resources.size());
    if (!probe.IsAlive() || !WarmUp(settings, resources)) {
        std::printf("FAIL: the service is not serving\n");
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::optional<ServiceFigures> before = probe.Figures();
    if (!before) {
        std::printf("FAIL: cannot read the service's figures from /proc\n");
        return 1;
    }
    PrintFigures("before", *before);

    Tally tally;
    std::atomic<bool> stop = false;
    auto deadline = Clock::now() + std::chrono::seconds(settings.seconds);
    std::vector<std::thread> workers;
    for (int worker = 0; worker < settings.workers; ++worker) {
        workers.emplace_back([&, worker] {
            CaseRunner runner(settings.socket, resources, settings.runNumber + 1 + worker);
            for (uint64_t i = 0; !stop && Clock::now() < deadline; ++i) {
                CaseKind kind = i % settings.validEvery == 0 ? CaseKind::Valid : runner.PickKind();
                tally.Record(runner.Run(kind));
            }
        });
    }
    bool crashed = false;
    size_t peakDescriptors = before->descriptors;
    while (Clock::now() < deadline && !crashed) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        crashed = !probe.IsAlive();
        if (std::optional<ServiceFigures> now = probe.Figures()) {
            peakDescriptors = std::max(peakDescriptors, now->descriptors);
        }
    }
    stop = true;
    for (std::thread& worker : workers) {
        worker.join();
    }
    crashed = crashed || !probe.IsAlive();

    tally.Print();
    std::printf("service peak   descriptors %zu during the run\n", peakDescriptors);
    std::optional<ServiceFigures> after;
    if (!crashed) {
        after = Settle(settings, probe, Unkept(*before));
        crashed = !after;
    }
    bool leaked = false;
    if (after) {
        PrintFigures("after", *after);
        leaked = Unkept(*after) > Unkept(*before) + settings.descriptorTolerance;
    }

    bool failed = crashed || leaked || tally.AllFailures() > 0;
    if (crashed) {
        std::printf("FAIL: the service is gone\n");
    }
    if (leaked) {
        std::printf(
            "FAIL: %zu descriptors not kept for reuse after %d s of settling, idle was %zu"
            " (tolerance %zu);"
            " the soak closed %lu connections that may have been waiting for a delayed"
            " answer\n",
            Unkept(*after), settings.settleSeconds, Unkept(*before), settings.descriptorTolerance,
            tally.ClosedWhileDelayed());
    }
    if (tally.AllFailures() > 0) {
        std::printf("FAIL: %lu failed cases\n", tally.AllFailures());
    }
    std::printf("%s\n", failed ? "soak FAILED" : "soak passed");
    return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"tessa_soak: many kinds of good and bad connection against a running tessad"};
    Settings settings;
    app.add_option("--socket", settings.socket, "The service's socket")->required();
    app.add_option("--repository", settings.repository,
                   "The service's repository directory, for the expected content")
        ->required();
    app.add_option("--cache-directory", settings.cacheDirectory,
                   "The service's cache directory, whose copies it may keep open")
        ->required();
    app.add_option("--pid", settings.pid, "The service's process id")->required();
    app.add_option("--seconds", settings.seconds, "Length of the run")->capture_default_str();
    app.add_option("--workers", settings.workers, "Concurrent connections")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    app.add_option("--valid-every", settings.validEvery, "A good request every N cases")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    app.add_option("--settle-seconds", settings.settleSeconds,
                   "How long descriptors may take to come back after the run")
        ->capture_default_str();
    app.add_option("--descriptor-tolerance", settings.descriptorTolerance,
                   "Descriptors above the idle count still accepted after settling")
        ->capture_default_str();
    app.add_option("--run-number", settings.runNumber,
                   "Number that fixes the random choices, to repeat a run (default: random)");
    CLI11_PARSE(app, argc, argv);
    // A service that closes while a case is still sending must not end the soak.
    ::signal(SIGPIPE, SIG_IGN);
    try {
        int status = Soak(settings);
        std::fflush(stdout);
        return status;
    } catch (const std::exception& error) {
        std::cerr << "tessa_soak: " << error.what() << "\n";
        return 2;
    }
}
