// The caller's grant and deny rules: ';'-separated regular expressions (ECMAScript grammar,
// case-sensitive) that must match the whole request path.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/plinth/log.h"

namespace Tessary::AccessRules {

// Rules are the maximal runs of characters other than ';'; no rule is ever empty.
std::vector<std::string> SplitRules(std::string_view text);

// A request is refused exactly when no grant rule matches its path and a deny rule does.
// A rule that does not compile is skipped with a warning. A match the regular-expression
// engine abandons (too complex) fails closed: an unmatched grant rule, a matched deny rule.
bool IsAccessAllowed(const std::string& path, const std::string& grantRules,
                     const std::string& denyRules, const Plinth::Service::Logger& logger);

}  // namespace Tessary::AccessRules
