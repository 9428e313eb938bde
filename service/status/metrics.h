// The service's counters as metrics for a Prometheus scraper: requests by outcome, response
// times, bytes, cache, connections, reloads, start time and version. One formatter serves both
// forms a scraper reads: OpenMetrics ("tessactl status --openmetrics") and the older Prometheus
// text form that the node exporter's textfile collector parses. Pure functions, any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "service/cache/contentCache.h"
#include "service/status/statistics.h"

namespace Tessary::Metrics {

enum class Form {
    kOpenMetrics,     // application/openmetrics-text; version=1.0.0
    kPrometheusText,  // text/plain; version=0.0.4
};

struct Snapshot {
    Statistics::Counters counters;
    std::optional<ContentCache::Usage> cache;  // none while the cache is not set up
    int64_t openConnections = 0;
    int64_t waitingAnswers = 0;
    std::chrono::system_clock::time_point started;
    std::string version;
};

std::string Format(const Snapshot& snapshot, Form form);

// What a status client asks for by its first line: "openmetrics", "prometheus", or anything
// else (nothing at all included) for the JSON document.
std::optional<Form> FormAsked(std::string_view request);
// The first line that asks for each form.
const char* RequestFor(Form form);

}  // namespace Tessary::Metrics
