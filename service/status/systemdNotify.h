// Tells the service manager about the service's state when it started the service with a
// notification socket ($NOTIFY_SOCKET: an absolute path, or '@' and an abstract name). Without
// that variable every call does nothing. A notification is one non-blocking datagram: a manager
// that is gone or whose queue is full never holds up or stops the service, it just misses the
// message.
#pragma once

#include <chrono>
#include <string_view>

namespace Tessary::SystemdNotify {

// Each sends one datagram: true when it went out, false when the variable is unset or unusable
// or the send failed.
bool Ready();
// Begins a reload; Ready() ends it. The manager needs the time stamp to tell this reload from
// a stale one. Both this and Stopping() also replace the status text.
bool Reloading();
bool Stopping();
// Asks for this much more time, from now, for the start, reload or stop under way, for a step
// whose own time limit may exceed what the unit allows in all.
bool ExtendTimeout(std::chrono::microseconds more);
// One line of free text that the manager shows as the service's status.
bool Status(std::string_view text);

}  // namespace Tessary::SystemdNotify
