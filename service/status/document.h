// The state the status server reports: who the service is, what it serves, how full its cache
// is and what it has done since it started.
#pragma once

#include <string>

#include "service/status/metrics.h"
#include "service/status/rootCheck.h"

namespace Tessary {

// The live counters and gauges, as the metrics show them. `statusConnections` as below.
Metrics::Snapshot TakeSnapshot(int statusConnections);

// The JSON text. `statusConnections` are the status server's own connections, which are not
// clients of the service and are left out of its open connections; `root` is what the look at
// the repository root found.
std::string BuildStatusDocument(const std::string& statusPath, int statusConnections,
                                const RootCheck::Answer& root);

}  // namespace Tessary
