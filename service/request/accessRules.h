// The caller's grant and deny rules: ';'-separated regular expressions (ECMAScript grammar,
// case-sensitive) that must match the whole request path.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/plinth/log.h"

namespace Tessary::AccessRules {

// The CPU time that compiling and matching one request's rules may take, all rules together.
// A caller controls both the rules and the path, so without a shared bound a few requests could
// keep every pool worker backtracking for minutes. The clock is read between rules and every few
// hundred steps of a match, so a request overruns this by one compile, those steps and one growth
// of the match's memory at most: well under the 50 ms that one request may cost.
constexpr std::chrono::milliseconds kRequestMatchBudget{30};

// Rules are the maximal runs of characters other than ';'; no rule is ever empty.
std::vector<std::string> SplitRules(std::string_view text);

// A request is refused exactly when no grant rule matches its path and a deny rule does.
// A rule that does not compile is skipped with a warning. A match abandoned at the budget, at
// the engine's memory limit or at its size limit for a compiled rule is logged with a warning of
// its own and fails closed: a grant rule counts as not matched, a deny rule as matched. Once the
// budget is spent, every rule not yet tried is abandoned too.
bool IsAccessAllowed(const std::string& path, const std::string& grantRules,
                     const std::string& denyRules, const Plinth::Service::Logger& logger);

}  // namespace Tessary::AccessRules
