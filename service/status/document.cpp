/*
 * Builds the JSON status document. TakeSnapshot gathers counters, cache usage, connection counts
 * and waiting answers through the context. BuildStatusDocument adds the process, socket,
 * repository and storage sections, each helper giving JSON null when its data is absent.
 */
#include "service/status/document.h"

#include <unistd.h>

#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "platform/plinth/stream.h"
#include "service/ioPool.h"
#include "service/request/tsException.h"
#include "service/status/statistics.h"
#include "service/tsContext.h"

namespace Tessary {
namespace {

using nlohmann::json;

// Taken while the program loads, before main: the service's start.
const auto startedWall = std::chrono::system_clock::now();
// Uptime uses the steady clock so that changes to the wall clock do not skew it; the wall time
// only words "started".
const auto startedSteady = std::chrono::steady_clock::now();

constexpr std::string_view kVersion = TESSAD_VERSION;

// Precise to the second, for example "2026-12-13T16:50:01Z".
std::string IsoUtc(std::chrono::system_clock::time_point when) {
    std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char text[32];
    size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return std::string(text, length);
}

json Process() {
    json process = {
        {"pid", ::getpid()},
        {"started", IsoUtc(startedWall)},
        {"uptime_seconds", std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::steady_clock::now() - startedSteady)
                               .count()},
    };
    // An empty build version leaves the field out entirely.
    if (!kVersion.empty())
        process["version"] = kVersion;
    return process;
}

// The repository as the service sees it now; none while a failed reload ends the service.
json RepositoryState(TsContext& context, const RootCheck::Answer& root) {
    try {
        // A TsException from GetRepository becomes JSON null instead of failing the whole
        // document.
        Repository repository = context.GetRepository();
        json state = {
            {"url", repository.url}, {"root", repository.root}, {"reachable", root.reachable}};
        if (!root.unanswered.empty())
            state["unanswered"] = root.unanswered;
        return state;
    } catch (const TsException&) {
        return nullptr;
    }
}

// The configured path may have changed since: a reload does not move the listening socket.
std::string ListeningSocket(TsContext& context) {
    Plinth::Ref<Listener> listener = context.GetListener();
    return listener ? listener->GetPath() : context.GetUdsPath();
}

json CacheUsage(const std::optional<ContentCache::Usage>& usage) {
    if (!usage)
        return nullptr;
    return {
        {"files", usage->files}, {"bytes", usage->usedBytes}, {"budget_bytes", usage->budgetBytes}};
}

// The I/O threads' work on storage: what is in progress (stuck operations included) and how
// many requests the storage bound has ended.
json Storage() {
    IoPool::State state = IoPool::Read();
    json storage = {{"operations_in_progress", state.inProgress},
                    {"oldest_operation_seconds", state.oldestAgeUs / 1'000'000},
                    {"ended_by_bound", state.endedByBound},
                    {"refused_queue_full", state.refused}};
    if (!state.oldest.empty())
        storage["oldest_operation"] = state.oldest;
    return storage;
}

json Requests(const Statistics::Counters& counters) {
    json requests = json::object();
    // Relies on Outcome values running from 0 to size-1 in the same order as counters.requests.
    for (size_t i = 0; i < counters.requests.size(); ++i) {
        auto outcome = static_cast<Statistics::Outcome>(i);
        requests[Statistics::OutcomeName(outcome)] = counters.Of(outcome);
    }
    return requests;
}

}  // namespace

Metrics::Snapshot TakeSnapshot(int statusConnections) {
    TsContext& context = *TsContext::GetInstance();
    Metrics::Snapshot snapshot;
    snapshot.counters = Statistics::Read();
    if (Plinth::Ref<ContentCache> cache = context.GetCache())
        snapshot.cache = cache->GetUsage();
    // Status connections are open streams too; subtracting them leaves the client connections, and
    // a difference below zero is reported as 0.
    int clientConnections = Plinth::System::GetOpenStreamCount() - statusConnections;
    snapshot.openConnections = clientConnections > 0 ? clientConnections : 0;
    Plinth::Ref<Slowman> slowman = context.GetSlowman();
    // Without a Slowman there are no waiting answers to report.
    snapshot.waitingAnswers = slowman ? static_cast<int64_t>(slowman->GetWaitingCount()) : 0;
    snapshot.started = startedWall;
    snapshot.version = kVersion;
    return snapshot;
}

std::string BuildStatusDocument(const std::string& statusPath, int statusConnections,
                                const RootCheck::Answer& root) {
    TsContext& context = *TsContext::GetInstance();
    Metrics::Snapshot snapshot = TakeSnapshot(statusConnections);
    // The dump below indents by 2 and passes ensure_ascii false, so valid UTF-8 is kept as it is
    // and only invalid bytes are replaced.
    json document = {
        {"process", Process()},
        {"socket", ListeningSocket(context)},
        {"status_socket", statusPath},
        {"repository", RepositoryState(context, root)},
        {"cache", CacheUsage(snapshot.cache)},
        {"storage", Storage()},
        {"requests", Requests(snapshot.counters)},
        {"bytes_sent", snapshot.counters.bytesSent},
        {"waiting_answers", snapshot.waitingAnswers},
        {"open_connections", snapshot.openConnections},
    };
    // Paths are bytes, not necessarily UTF-8: what JSON cannot carry is replaced, not refused.
    return document.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace Tessary
