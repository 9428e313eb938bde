// Bounded matching: a rule such as "(a*)*b" against a long path would otherwise backtrack for
// seconds, or overflow the stack, on a pool worker. The engine gives up after this many states.
#define BOOST_REGEX_MAX_STATE_COUNT 2000000

#include "service/accessRules.h"

#include <boost/regex.hpp>

namespace Tessary::AccessRules {
namespace {

using Plinth::Service::kLogVerbose;
using Plinth::Service::kLogWarning;
using Plinth::Service::LogInternal;

// kInvalid means the rule does not compile; kAbandoned means the engine gave up at its state
// limit.
enum class RuleResult { kMatched, kNotMatched, kInvalid, kAbandoned };

RuleResult MatchRule(const std::string& rule, const std::string& path, std::string& failure) {
    boost::regex expression;
    try {
        expression.assign(rule, boost::regex::ECMAScript);
    } catch (const boost::regex_error& error) {
        failure = error.what();
        return RuleResult::kInvalid;
    }
    try {
        // regex_match needs the whole path to match, so the rule "/a" does not match "/a/b".
        return boost::regex_match(path, expression) ? RuleResult::kMatched
                                                    : RuleResult::kNotMatched;
    } catch (const std::runtime_error& error) {
        failure = error.what();
        return RuleResult::kAbandoned;
    }
}

// Returns the first rule that matches the path; a rule whose match was abandoned counts as
// matching when failClosedMatches is set.
const std::string* FindMatchingRule(const std::vector<std::string>& rules, const std::string& path,
                                    bool failClosedMatches, const char* kind,
                                    const Plinth::Service::Logger& logger) {
    // Rules are tried in order and the first match wins, so rules after it are never compiled.
    for (const std::string& rule : rules) {
        std::string failure;
        RuleResult result = MatchRule(rule, path, failure);
        if (result == RuleResult::kMatched)
            return &rule;
        if (result == RuleResult::kInvalid || result == RuleResult::kAbandoned) {
            LogInternal(logger, kLogWarning,
                        std::string("Syntax error in ") + kind + " rule %1: %2", rule, failure);
            // Only the deny pass sets failClosedMatches: an abandoned deny rule refuses the path,
            // while an abandoned grant rule is passed over.
            if (result == RuleResult::kAbandoned && failClosedMatches)
                return &rule;
        }
    }
    // nullptr covers an empty rule list as well as a list with no match.
    return nullptr;
}

}  // namespace

std::vector<std::string> SplitRules(std::string_view text) {
    std::vector<std::string> rules;
    size_t position = 0;
    while (position < text.size()) {
        // Skipping runs of ';' drops empty rules, so ";;a;b;" gives "a" and "b".
        size_t start = text.find_first_not_of(';', position);
        if (start == std::string_view::npos)
            break;
        size_t end = text.find(';', start);
        if (end == std::string_view::npos)
            end = text.size();
        rules.emplace_back(text.substr(start, end - start));
        // position lands on the ';' after the rule, which the next find_first_not_of skips.
        position = end;
    }
    return rules;
}

bool IsAccessAllowed(const std::string& path, const std::string& grantRules,
                     const std::string& denyRules, const Plinth::Service::Logger& logger) {
    // With no rules at all, the path is allowed without compiling anything.
    if (grantRules.empty() && denyRules.empty())
        return true;

    std::vector<std::string> grants = SplitRules(grantRules);
    LogInternal(logger, kLogVerbose, "%1 grant rules specified in the request", grants.size());
    // Grants are checked before denies, so a path that matches both a grant rule and a deny rule
    // is allowed.
    if (const std::string* rule = FindMatchingRule(grants, path, false, "grant", logger)) {
        LogInternal(logger, kLogVerbose, "%1 matched grant rule %2", path, *rule);
        return true;
    }
    LogInternal(logger, kLogVerbose, "%1 did not match any grant rule", path);

    std::vector<std::string> denies = SplitRules(denyRules);
    LogInternal(logger, kLogVerbose, "%1 deny rules specified in the request", denies.size());
    if (const std::string* rule = FindMatchingRule(denies, path, true, "deny", logger)) {
        LogInternal(logger, kLogVerbose, "%1 matched deny rule %2", path, *rule);
        return false;
    }
    LogInternal(logger, kLogVerbose, "%1 did not match any deny rule", path);
    // A path that matches neither list is allowed.
    return true;
}

}  // namespace Tessary::AccessRules
