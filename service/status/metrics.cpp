/*
 * Renders a Snapshot as metrics text in either form. Format runs five section writers in a fixed
 * order (requests, durations, bytes, cache, process), and each appends its HELP and TYPE headers
 * and its samples through one Writer. The Writer's form decides the header names and types and
 * whether the text ends with "# EOF". Statistics supplies the outcome, source and event names used
 * as label values. FormAsked and RequestFor map a status client's first line to a form and back.
 */
#include "service/status/metrics.h"

#include <cstdio>
#include <string_view>

namespace Tessary::Metrics {
namespace {

using Statistics::CacheEvent;
using Statistics::Outcome;
using Statistics::Source;

// Every outcome but kCount, in the order their samples are written. Requests and Durations both
// walk this list, so an outcome left out of it gets no samples at all.
constexpr Outcome kOutcomes[] = {Outcome::kServedFromCache, Outcome::kServedFromDatastore,
                                 Outcome::kRefused,         Outcome::kNotFound,
                                 Outcome::kDropped,         Outcome::kMalformed,
                                 Outcome::kEndedShort};

std::string Number(double value) {
    char text[32];
    // %.9g keeps nine significant digits and drops trailing zeros, so 250000 µs divided by 1e6 is
    // written 0.25 and a count of 3 is written 3. Any double printed this way fits in 32 bytes.
    int length = std::snprintf(text, sizeof text, "%.9g", value);
    return std::string(text, static_cast<size_t>(length));
}

// Escapes a label value for the exposition formats: a backslash or a double quote gets a backslash
// in front of it, and a newline becomes a backslash followed by n. Every other byte passes
// unchanged.
std::string LabelValue(std::string_view text) {
    std::string escaped;
    for (char c : text) {
        if (c == '\\' || c == '"') {
            escaped += '\\';
            escaped += c;
        } else if (c == '\n') {
            escaped += "\\n";
        } else {
            escaped += c;
        }
    }
    return escaped;
}

// Writes the families in order. Counter families are named without "_total" in OpenMetrics and
// with it in the older form; their samples always carry it.
class Writer {
  public:
    explicit Writer(Form form) : form(form) {}

    void Counter(const std::string& family, const std::string& help) {
        // In OpenMetrics the header names the family, e.g. tessad_requests. The older form names
        // it tessad_requests_total, the same name its samples carry.
        Header(form == Form::kOpenMetrics ? family : family + "_total", "counter", help);
    }
    void Gauge(const std::string& family, const std::string& help) {
        Header(family, "gauge", help);
    }
    void Histogram(const std::string& family, const std::string& help) {
        Header(family, "histogram", help);
    }
    // A family of one sample, 1, whose labels say what it describes.
    void Info(const std::string& family, const std::string& help, const std::string& labels) {
        // OpenMetrics has an info type and names the family without the suffix. The older form has
        // no info type, so there the family is a gauge named like its sample, tessad_build_info.
        // The sample's value is 1 in both forms.
        Header(form == Form::kOpenMetrics ? family : family + "_info",
               form == Form::kOpenMetrics ? "info" : "gauge", help);
        Sample(family + "_info", labels, 1);
    }
    void Sample(const std::string& name, const std::string& labels, double value) {
        text += name;
        if (!labels.empty())
            text += "{" + labels + "}";
        text += " " + Number(value) + "\n";
    }
    // Appends the OpenMetrics end marker and moves the text out, which leaves the writer empty.
    // Call it once, after the last family.
    std::string Finish() {
        if (form == Form::kOpenMetrics)
            text += "# EOF\n";
        return std::move(text);
    }

  private:
    void Header(const std::string& name, const char* type, const std::string& help) {
        text += "# HELP " + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
    }

    Form form;
    std::string text;
};

std::string Label(const char* name, std::string_view value) {
    return std::string(name) + "=\"" + LabelValue(value) + "\"";
}

void Requests(Writer& out, const Statistics::Counters& counters) {
    out.Counter("tessad_requests",
                "Requests by how they ended. A not-found counts when it is known, before its "
                "delayed answer; one given up later counts as dropped too.");
    for (Outcome outcome : kOutcomes) {
        out.Sample("tessad_requests_total", Label("outcome", Statistics::OutcomeName(outcome)),
                   static_cast<double>(counters.Of(outcome)));
    }
}

void Durations(Writer& out, const Statistics::Counters& counters) {
    out.Histogram("tessad_request_duration_seconds",
                  "Time from accepting a connection to its last byte, by outcome.");
    for (Outcome outcome : kOutcomes) {
        const Statistics::Histogram& histogram = counters.DurationOf(outcome);
        std::string outcomeLabel = Label("outcome", Statistics::OutcomeName(outcome));
        // Buckets hold counts per interval, while le samples are cumulative, so each bucket adds
        // to a running total: bucket counts 2, 5 and 1 give le samples 2, 7 and 8.
        uint64_t cumulative = 0;
        for (size_t i = 0; i < Statistics::kDurationBoundsUs.size(); ++i) {
            cumulative += histogram.buckets[i];
            double bound = static_cast<double>(Statistics::kDurationBoundsUs[i]) / 1e6;
            out.Sample("tessad_request_duration_seconds_bucket",
                       outcomeLabel + "," + Label("le", Number(bound)),
                       static_cast<double>(cumulative));
        }
        // The last bucket is the one past every bound, since there is one more bucket than bounds.
        // It counts only toward +Inf, which therefore equals the number of observations and is
        // reused as _count.
        cumulative += histogram.buckets.back();
        out.Sample("tessad_request_duration_seconds_bucket", outcomeLabel + ",le=\"+Inf\"",
                   static_cast<double>(cumulative));
        // The sum is kept in microseconds and is converted to seconds here, like the bounds above.
        out.Sample("tessad_request_duration_seconds_sum", outcomeLabel,
                   static_cast<double>(histogram.sumUs) / 1e6);
        out.Sample("tessad_request_duration_seconds_count", outcomeLabel,
                   static_cast<double>(cumulative));
    }
}

void Bytes(Writer& out, const Statistics::Counters& counters) {
    out.Counter("tessad_sent_bytes", "Content bytes sent to clients, by where they came from.");
    // Only these two sources are written; their samples add up to the bytesSent total that
    // Statistics::Read derives.
    for (Source source : {Source::kCache, Source::kRepository}) {
        out.Sample("tessad_sent_bytes_total", Label("source", Statistics::SourceName(source)),
                   static_cast<double>(counters.bytesBySource[static_cast<size_t>(source)]));
    }
}

void Cache(Writer& out, const Snapshot& snapshot) {
    const Statistics::Counters& counters = snapshot.counters;
    const struct {
        const char* family;
        const char* help;
        CacheEvent event;
    } events[] = {
        {"tessad_cache_hits", "Lookups answered by a verified cache copy.", CacheEvent::kHit},
        {"tessad_cache_misses", "Lookups that found no usable copy.", CacheEvent::kMiss},
        {"tessad_cache_evictions", "Copies removed to make room.", CacheEvent::kEviction},
        {"tessad_cache_copies_written", "Written-through copies completed and kept.",
         CacheEvent::kCopyWritten},
        {"tessad_cache_copies_dropped", "Copies abandoned unfinished or found bad.",
         CacheEvent::kCopyDropped},
    };
    // The event counters come first and are written even when there is no cache.
    for (const auto& event : events) {
        out.Counter(event.family, event.help);
        out.Sample(std::string(event.family) + "_total", "",
                   static_cast<double>(counters.Of(event.event)));
    }
    // Without a Usage the three gauges are left out entirely, rather than written as 0.
    if (!snapshot.cache)
        return;
    out.Gauge("tessad_cache_used_bytes",
              "Bytes of the cache's copies, those being written included.");
    out.Sample("tessad_cache_used_bytes", "", static_cast<double>(snapshot.cache->usedBytes));
    out.Gauge("tessad_cache_budget_bytes", "The cache's budget; 0 when caching is off.");
    out.Sample("tessad_cache_budget_bytes", "", static_cast<double>(snapshot.cache->budgetBytes));
    out.Gauge("tessad_cache_files", "Complete copies in the cache.");
    out.Sample("tessad_cache_files", "", static_cast<double>(snapshot.cache->files));
}

void Process(Writer& out, const Snapshot& snapshot) {
    out.Gauge("tessad_open_connections", "Client connections open now.");
    out.Sample("tessad_open_connections", "", static_cast<double>(snapshot.openConnections));
    out.Gauge("tessad_waiting_answers",
              "Answers to missing resources waiting for their delay now.");
    out.Sample("tessad_waiting_answers", "", static_cast<double>(snapshot.waitingAnswers));
    out.Counter("tessad_reloads", "Configuration reloads, by whether they were taken or refused.");
    out.Sample("tessad_reloads_total", Label("result", "succeeded"),
               static_cast<double>(snapshot.counters.reloadsSucceeded));
    out.Sample("tessad_reloads_total", Label("result", "refused"),
               static_cast<double>(snapshot.counters.reloadsRefused));
    out.Gauge("tessad_start_time_seconds", "When the service started, in seconds since the epoch.");
    // Taken in milliseconds and divided by 1e3, so the gauge carries seconds with three decimals:
    // 12345 ms becomes 12.345.
    auto started =
        std::chrono::duration_cast<std::chrono::milliseconds>(snapshot.started.time_since_epoch());
    out.Sample("tessad_start_time_seconds", "", static_cast<double>(started.count()) / 1e3);
    out.Info("tessad_build", "The version of the running service.",
             Label("version", snapshot.version));
}

}  // namespace

// The section order is the order of the families in the text. Finish must come last so that the
// OpenMetrics end marker closes it.
std::string Format(const Snapshot& snapshot, Form form) {
    Writer out(form);
    Requests(out, snapshot.counters);
    Durations(out, snapshot.counters);
    Bytes(out, snapshot.counters);
    Cache(out, snapshot);
    Process(out, snapshot);
    return out.Finish();
}

std::optional<Form> FormAsked(std::string_view request) {
    // Only the text before the first newline is compared, and exactly. Without a newline the whole
    // request is the word. An empty request matches neither form, and so does a word with a
    // trailing space or carriage return; each of these leaves the answer as the JSON document.
    std::string_view word = request.substr(0, request.find('\n'));
    if (word == RequestFor(Form::kOpenMetrics))
        return Form::kOpenMetrics;
    if (word == RequestFor(Form::kPrometheusText))
        return Form::kPrometheusText;
    return std::nullopt;
}

// FormAsked compares against these same strings, so changing one changes what a client must send.
const char* RequestFor(Form form) {
    return form == Form::kOpenMetrics ? "openmetrics" : "prometheus";
}

}  // namespace Tessary::Metrics
