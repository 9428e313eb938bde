#include "service/request/accessRules.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace Tessary::AccessRules {
namespace {

using Plinth::Service::kLogVerbose;
using Plinth::Service::kLogWarning;
using Plinth::Service::LogInternal;

// The ECMAScript meaning of a rule, matched against the whole path: '$' only at the very end,
// "[]" and "[^]" as in ECMAScript, a reference to a group that took no part matches the empty
// string, \u and \x take exactly four and two hex digits, and '.' stops at '\r' and '\n'
// (set in the compile context). Paths are bytes, never decoded. Every pattern item gets an
// automatic callout so that a match can be stopped where it stands when the budget is spent.
constexpr uint32_t kCompileOptions = PCRE2_ANCHORED | PCRE2_ENDANCHORED | PCRE2_DOLLAR_ENDONLY |
                                     PCRE2_ALLOW_EMPTY_CLASS | PCRE2_MATCH_UNSET_BACKREF |
                                     PCRE2_ALT_BSUX | PCRE2_NEVER_UTF | PCRE2_NEVER_UCP |
                                     PCRE2_AUTO_CALLOUT;

// Backtracking memory one match may use. The frames are doubled when full, and one doubling (a
// copy and fresh pages) runs between two clock reads: measured here, growing to this limit takes
// up to 6 ms. A repeated group over the longest path a request can carry needs one to two
// megabytes, ordinary paths far less; a rule that needs more is abandoned, like one that runs out
// of time.
constexpr uint32_t kHeapLimitKibibytes = 2 * 1024;

// How often a match reads the clock. A step of a match copies one backtracking frame, whose size
// grows with the rule's number of groups (from about 100 bytes to 64 KiB), and may compare a
// back-reference along the whole path; a read of the thread's CPU clock is a system call of a
// microsecond or two. Reading it once per this much frame copying, and at least every 256 steps,
// overruns the budget by well under a millisecond and costs ordinary rules nothing.
constexpr size_t kFrameBytesPerClockRead = 64 * 1024;
constexpr uint32_t kMaxStepsPerClockRead = 256;

constexpr size_t kLoggedRuleLength = 80;
constexpr size_t kErrorMessageSize = 256;

std::chrono::nanoseconds ThreadCpuTime() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// Read from memory the kernel shares with the process, without a system call, but only as fine
// as the scheduler's tick.
std::chrono::nanoseconds CoarseMonotonicTime() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

std::chrono::nanoseconds CoarseMonotonicResolution() {
    static const std::chrono::nanoseconds resolution = [] {
        timespec tick{};
        ::clock_getres(CLOCK_MONOTONIC_COARSE, &tick);
        return std::chrono::seconds(tick.tv_sec) + std::chrono::nanoseconds(tick.tv_nsec);
    }();
    return resolution;
}

// CPU time of the calling thread, which runs the whole rule check of one request. Reading that
// clock is a system call, so it is read only when it could say the budget is spent: a thread
// cannot use more CPU time than has passed, and while the coarse clock (which may lag by one
// tick) shows less than the allowance, less than the allowance has passed.
class CpuBudget {
  public:
    explicit CpuBudget(std::chrono::nanoseconds allowance)
        : allowance(allowance),
          cpuStart(ThreadCpuTime()),
          coarseSafeUntil(CoarseMonotonicTime() + allowance - CoarseMonotonicResolution()) {}

    bool Spent() const {
        if (CoarseMonotonicTime() < coarseSafeUntil)
            return false;
        return ThreadCpuTime() - cpuStart >= allowance;
    }

    // For the match about to start, whose steps each copy a frame of this size.
    void StartMatch(size_t frameBytes) {
        stepsPerClockRead = static_cast<uint32_t>(std::clamp<size_t>(
            kFrameBytesPerClockRead / std::max<size_t>(frameBytes, 1), 1, kMaxStepsPerClockRead));
        stepsUntilClockRead = stepsPerClockRead;
    }

    // Called for every step of a match; reads the clock only every stepsPerClockRead steps.
    bool SpentAfterStep() {
        if (--stepsUntilClockRead > 0)
            return false;
        stepsUntilClockRead = stepsPerClockRead;
        return Spent();
    }

  private:
    std::chrono::nanoseconds allowance;
    std::chrono::nanoseconds cpuStart;
    std::chrono::nanoseconds coarseSafeUntil;
    uint32_t stepsPerClockRead = kMaxStepsPerClockRead;
    uint32_t stepsUntilClockRead = kMaxStepsPerClockRead;
};

template <auto Free>
struct FreeWith {
    template <typename T>
    void operator()(T* object) const {
        Free(object);
    }
};
using CompiledRule = std::unique_ptr<pcre2_code, FreeWith<pcre2_code_free>>;
using CompileContext = std::unique_ptr<pcre2_compile_context, FreeWith<pcre2_compile_context_free>>;
using MatchContext = std::unique_ptr<pcre2_match_context, FreeWith<pcre2_match_context_free>>;
using MatchData = std::unique_ptr<pcre2_match_data, FreeWith<pcre2_match_data_free>>;

std::string ErrorMessage(int code) {
    PCRE2_UCHAR text[kErrorMessageSize];
    if (pcre2_get_error_message(code, text, sizeof text) < 0)
        return "error " + std::to_string(code);
    return reinterpret_cast<const char*>(text);
}

int StopWhenBudgetSpent(pcre2_callout_block* /*step*/, void* budget) {
    return static_cast<CpuBudget*>(budget)->SpentAfterStep() ? PCRE2_ERROR_CALLOUT : 0;
}

enum class RuleResult { kMatched, kNotMatched, kInvalid, kAbandoned };

const char kBudgetSpent[] = "the request's rules have used up their CPU time";

// What compiling one rule gave: the code, or why there is none.
struct CompiledRuleEntry {
    std::string rule;
    size_t hash = 0;
    CompiledRule code;
    int errorCode = 0;
    PCRE2_SIZE errorOffset = 0;
    size_t bytes = 0;
    uint64_t lastUse = 0;
};

// Clients send the same few rule sets again and again, and compiling costs far more than
// matching. The most recently used rules of one thread stay compiled, bounded in number and in
// memory; compiling gives the same result every time, failures included, so a rule served from
// here behaves exactly as one compiled afresh. Every rule is compiled with the same options and
// context, so the rule's text alone is the key.
class CompiledRuleCache {
  public:
    static constexpr size_t kMaxEntries = 64;
    static constexpr size_t kMaxBytes = 1024 * 1024;

    const CompiledRuleEntry& Get(std::string_view rule, pcre2_compile_context* context) {
        size_t hash = std::hash<std::string_view>{}(rule);
        for (CompiledRuleEntry& entry : entries) {
            if (entry.hash == hash && entry.rule == rule) {
                entry.lastUse = ++useCount;
                return entry;
            }
        }
        CompiledRuleEntry compiled = Compile(rule, context);
        compiled.hash = hash;
        compiled.lastUse = ++useCount;
        if (compiled.bytes > kMaxBytes) {
            uncached = std::move(compiled);
            return uncached;
        }
        MakeRoomFor(compiled.bytes);
        totalBytes += compiled.bytes;
        entries.push_back(std::move(compiled));
        return entries.back();
    }

  private:
    static CompiledRuleEntry Compile(std::string_view rule, pcre2_compile_context* context) {
        CompiledRuleEntry compiled;
        compiled.rule = rule;
        compiled.code.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(rule.data()), rule.size(),
                                          kCompileOptions, &compiled.errorCode,
                                          &compiled.errorOffset, context));
        size_t codeBytes = 0;
        if (compiled.code)
            pcre2_pattern_info(compiled.code.get(), PCRE2_INFO_SIZE, &codeBytes);
        compiled.bytes = sizeof compiled + compiled.rule.capacity() + codeBytes;
        return compiled;
    }

    void MakeRoomFor(size_t bytes) {
        while (!entries.empty() &&
               (entries.size() >= kMaxEntries || totalBytes + bytes > kMaxBytes)) {
            auto oldest =
                std::min_element(entries.begin(), entries.end(),
                                 [](const CompiledRuleEntry& a, const CompiledRuleEntry& b) {
                                     return a.lastUse < b.lastUse;
                                 });
            totalBytes -= oldest->bytes;
            std::swap(*oldest, entries.back());
            entries.pop_back();
        }
    }

    std::vector<CompiledRuleEntry> entries;
    // A rule too large to keep, valid until the next call.
    CompiledRuleEntry uncached;
    size_t totalBytes = 0;
    uint64_t useCount = 0;
};

// What the rule checks of one thread share: contexts, the memory of a match, compiled rules.
// Only one rule check runs on a thread at a time.
struct ThreadRuleEngine {
    ThreadRuleEngine()
        : compileContext(pcre2_compile_context_create(nullptr)),
          matchContext(pcre2_match_context_create(nullptr)),
          matchData(pcre2_match_data_create(1, nullptr)) {
        if (!compileContext || !matchContext || !matchData)
            throw std::bad_alloc();
        pcre2_set_newline(compileContext.get(), PCRE2_NEWLINE_ANYCRLF);
        pcre2_set_heap_limit(matchContext.get(), kHeapLimitKibibytes);
    }

    // A match that was abandoned may have grown its memory up to the limit; that is not kept.
    void RenewMatchData() {
        MatchData fresh(pcre2_match_data_create(1, nullptr));
        if (!fresh)
            throw std::bad_alloc();
        matchData = std::move(fresh);
    }

    CompileContext compileContext;
    MatchContext matchContext;
    MatchData matchData;
    CompiledRuleCache rules;
};

ThreadRuleEngine& ThisThreadsEngine() {
    thread_local ThreadRuleEngine engine;
    return engine;
}

// Compiles and matches the rules of one request, all of them drawing on one CPU budget.
class RuleMatcher {
  public:
    RuleMatcher() : budget(kRequestMatchBudget), engine(ThisThreadsEngine()) {
        pcre2_set_callout(engine.matchContext.get(), StopWhenBudgetSpent, &budget);
    }
    RuleMatcher(const RuleMatcher&) = delete;
    RuleMatcher& operator=(const RuleMatcher&) = delete;

    bool BudgetSpent() const { return budget.Spent(); }

    // On kInvalid and kAbandoned, `failure` says why.
    RuleResult Match(std::string_view rule, const std::string& path, std::string& failure) {
        if (budget.Spent()) {
            failure = kBudgetSpent;
            return RuleResult::kAbandoned;
        }
        const CompiledRuleEntry& compiled = engine.rules.Get(rule, engine.compileContext.get());
        if (!compiled.code) {
            failure = ErrorMessage(compiled.errorCode) + " at offset " +
                      std::to_string(compiled.errorOffset);
            // The callouts triple a rule's compiled size, so a valid rule with a large counted
            // repeat can outgrow the engine: that is a bound reached, not a fault of the rule.
            return compiled.errorCode == PCRE2_ERROR_PATTERN_TOO_LARGE ? RuleResult::kAbandoned
                                                                       : RuleResult::kInvalid;
        }
        size_t frameBytes = 0;
        pcre2_pattern_info(compiled.code.get(), PCRE2_INFO_FRAMESIZE, &frameBytes);
        budget.StartMatch(frameBytes);
        int result =
            pcre2_match(compiled.code.get(), reinterpret_cast<PCRE2_SPTR>(path.data()), path.size(),
                        0, 0, engine.matchData.get(), engine.matchContext.get());
        if (result >= 0)
            return RuleResult::kMatched;
        if (result == PCRE2_ERROR_NOMATCH)
            return RuleResult::kNotMatched;
        engine.RenewMatchData();
        failure = result == PCRE2_ERROR_CALLOUT ? kBudgetSpent : ErrorMessage(result);
        return RuleResult::kAbandoned;
    }

  private:
    CpuBudget budget;
    ThreadRuleEngine& engine;
};

// How a kind of rule is named in the log and what an abandoned match of it counts as.
struct RuleKind {
    const char* name;
    bool abandonedCountsAsMatch;
};
constexpr RuleKind kGrant{"grant", false};
constexpr RuleKind kDeny{"deny", true};

// Rules may be thousands of characters; the warning shows the start and the full length.
std::string Abbreviated(std::string_view rule) {
    if (rule.size() <= kLoggedRuleLength)
        return std::string(rule);
    return std::string(rule.substr(0, kLoggedRuleLength)) + "... (" + std::to_string(rule.size()) +
           " characters)";
}

void LogAbandoned(const RuleKind& kind, std::string_view rule, std::string reason,
                  size_t untriedRules, const Plinth::Service::Logger& logger) {
    if (untriedRules > 0) {
        reason += "; the " + std::to_string(untriedRules) + " " + kind.name +
                  " rules after it are not tried";
    }
    LogInternal(logger, kLogWarning,
                std::string("Abandoned matching ") + kind.name + " rule %1, counted as " +
                    (kind.abandonedCountsAsMatch ? "matched" : "not matched") + ": %2",
                Abbreviated(rule), reason);
}

// The rules of a list in order, read where they lie: a request's rules are matched without
// copying them.
class RuleList {
  public:
    explicit RuleList(std::string_view text) : text(text) {}

    std::optional<std::string_view> Next() {
        size_t start = text.find_first_not_of(';', position);
        if (start == std::string_view::npos) {
            position = text.size();
            return std::nullopt;
        }
        position = std::min(text.find(';', start), text.size());
        return text.substr(start, position - start);
    }

    size_t CountRemaining() const {
        RuleList rest = *this;
        size_t count = 0;
        while (rest.Next())
            ++count;
        return count;
    }

  private:
    std::string_view text;
    size_t position = 0;
};

// Returns the first rule that matches the path, or that counts as matching because its match
// was abandoned.
std::optional<std::string_view> FindMatchingRule(RuleList rules, const std::string& path,
                                                 const RuleKind& kind, RuleMatcher& matcher,
                                                 const Plinth::Service::Logger& logger) {
    while (std::optional<std::string_view> rule = rules.Next()) {
        std::string failure;
        switch (matcher.Match(*rule, path, failure)) {
            case RuleResult::kMatched:
                return rule;
            case RuleResult::kNotMatched:
                break;
            case RuleResult::kInvalid:
                LogInternal(logger, kLogWarning,
                            std::string("Syntax error in ") + kind.name + " rule %1: %2", *rule,
                            failure);
                break;
            case RuleResult::kAbandoned: {
                if (kind.abandonedCountsAsMatch) {
                    LogAbandoned(kind, *rule, failure, 0, logger);
                    return rule;
                }
                bool giveUp = matcher.BudgetSpent();
                LogAbandoned(kind, *rule, failure, giveUp ? rules.CountRemaining() : 0, logger);
                if (giveUp)
                    return std::nullopt;
                break;
            }
        }
    }
    return std::nullopt;
}

}  // namespace

std::vector<std::string> SplitRules(std::string_view text) {
    std::vector<std::string> rules;
    RuleList list(text);
    while (std::optional<std::string_view> rule = list.Next())
        rules.emplace_back(*rule);
    return rules;
}

bool IsAccessAllowed(const std::string& path, const std::string& grantRules,
                     const std::string& denyRules, const Plinth::Service::Logger& logger) {
    if (grantRules.empty() && denyRules.empty())
        return true;
    RuleMatcher matcher;

    RuleList grants(grantRules);
    LogInternal(logger, kLogVerbose, "%1 grant rules specified in the request",
                grants.CountRemaining());
    if (std::optional<std::string_view> rule =
            FindMatchingRule(grants, path, kGrant, matcher, logger)) {
        LogInternal(logger, kLogVerbose, "%1 matched grant rule %2", path, *rule);
        return true;
    }
    LogInternal(logger, kLogVerbose, "%1 did not match any grant rule", path);

    RuleList denies(denyRules);
    LogInternal(logger, kLogVerbose, "%1 deny rules specified in the request",
                denies.CountRemaining());
    if (std::optional<std::string_view> rule =
            FindMatchingRule(denies, path, kDeny, matcher, logger)) {
        LogInternal(logger, kLogVerbose, "%1 matched deny rule %2", path, *rule);
        return false;
    }
    LogInternal(logger, kLogVerbose, "%1 did not match any deny rule", path);
    return true;
}

}  // namespace Tessary::AccessRules
