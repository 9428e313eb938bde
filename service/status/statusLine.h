// Keeps the service manager's status line current: the cache fills with every request that
// writes through, so the line written at start-up would soon be wrong. Sent again at a fixed
// pace from a timer on the pool while the service runs; without a service manager it sends
// nothing and schedules nothing.
#pragma once

#include <cstdint>

namespace Tessary::StatusLine {

inline constexpr int64_t kRefreshIntervalUs = 15000000;

// Sends the line now and then every interval, from a pool worker. Called once, by main.
void Start();

}  // namespace Tessary::StatusLine
