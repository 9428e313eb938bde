// Internal to the framework: one wake-up per connection for a listening socket that several
// event loops watch at once.
#pragma once

namespace Plinth::System::Internal {

// The reactor registers each descriptor it watches for every event, edge-triggered. For a
// listening socket watched by several loops, each through its own duplicate of it, that wakes
// every loop for every connection. This registers the descriptor again, with the reactor's own
// data, as an exclusive waiter for input: the kernel then wakes one waiting loop per
// connection. Returns false, leaving the reactor's registration as it was, when it cannot be
// found or replaced.
bool MakeWakeExclusive(int descriptor);

}  // namespace Plinth::System::Internal
