// The wait between a stop's first steps (no more accepts, connections without an answer under
// way closed) and the end of the process: answers under way run to their end, up to a bound.
// Called only by the thread that handles signals.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

namespace Tessary {

struct DrainOutcome {
    size_t finished = 0;        // answers that came to their end meanwhile
    size_t cut = 0;             // answers still under way when the wait ended
    size_t requestsClosed = 0;  // connections closed before their request arrived whole
    bool interrupted = false;   // ended early by another stop request
    std::chrono::milliseconds waited{0};
};

// Connections still sending their request get a moment to finish it (a client usually sends
// it right after connecting, and the service may have accepted in between) and are closed
// after it; those whose request arrives are answered like those under way.
// Waits at most `grace` for the answers under way (Connections) to come to their end. `waitForStop`
// waits up to the given time and returns true when another stop request came, which ends the
// wait at once. Keeps the service manager's status text up to date.
DrainOutcome DrainAnswers(std::chrono::milliseconds grace,
                          const std::function<bool(std::chrono::milliseconds)>& waitForStop);

}  // namespace Tessary
