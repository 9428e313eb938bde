#include "service/status/statistics.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "lib/protocol/protocol.h"

namespace Tessary::Statistics {
namespace {

// The counters are the process's own and only grow: each case looks at what it added.
TEST(StatisticsTest, EachEventCountsUnderItsOneOutcome) {
    struct Case {
        std::string what;
        std::function<void()> event;
        Outcome outcome;  // kCount: none
        uint64_t bytes;
    };
    const Case cases[] = {
        {"access denied", [] { CountFailure(Protocol::kErrorAccessDenied); }, Outcome::kRefused, 0},
        {"not found", [] { CountFailure(Protocol::kErrorNotFound); }, Outcome::kNotFound, 0},
        {"service side", [] { CountFailure(Protocol::kErrorServiceSide); }, Outcome::kDropped, 0},
        {"too big", [] { CountFailure(Protocol::kErrorTooBig); }, Outcome::kDropped, 0},
        {"from cache", [] { CountResponse(true, true, 1024); }, Outcome::kServedFromCache, 1024},
        {"from datastore", [] { CountResponse(true, false, 7); }, Outcome::kServedFromDatastore, 7},
        {"cut short", [] { CountResponse(false, false, 4096); }, Outcome::kCount, 4096},
        {"error answer", [] { CountResponse(false, false, 0); }, Outcome::kCount, 0},
        {"malformed", [] { Count(Outcome::kMalformed); }, Outcome::kMalformed, 0},
    };
    for (const Case& c : cases) {
        Counters before = Read();
        c.event();
        Counters after = Read();
        for (size_t i = 0; i < before.requests.size(); ++i) {
            auto outcome = static_cast<Outcome>(i);
            EXPECT_EQ(after.Of(outcome) - before.Of(outcome), outcome == c.outcome ? 1u : 0u)
                << c.what << ": " << OutcomeName(outcome);
        }
        EXPECT_EQ(after.bytesSent - before.bytesSent, c.bytes) << c.what;
    }
}

}  // namespace
}  // namespace Tessary::Statistics
