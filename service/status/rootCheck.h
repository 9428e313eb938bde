// Whether the repository root is there, for the status document: looked at anew for each
// document, on an I/O thread (the storage may hang; the status must not), and answered within
// a second. A root that has not answered by then is reported as not reachable, with how long
// it has kept silent. Only one look is in progress at a time: a hung store holds one I/O
// thread for the status however often it is asked, and a document asked for while that look
// hangs is answered at once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace Tessary::RootCheck {

// How long a document waits for the root to answer.
inline constexpr int64_t kPatienceUs = 1'000'000;

struct Answer {
    bool reachable = false;
    // Empty when the root answered; otherwise why there is no answer ("no answer for 3 s").
    std::string unanswered;
};

// Threads: any event loop; `answered` runs later on that same loop, exactly once.
void Ask(const std::string& root, std::function<void(const Answer&)> answered);

}  // namespace Tessary::RootCheck
