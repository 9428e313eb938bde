// CPU that one request's grant and deny rules cost the service: an ordinary request, the rule
// sets that used to backtrack for a minute, and the worst cases found since. Each figure is the
// process CPU time of one whole rule check, compiling included; the bound is 50 ms.
#include <benchmark/benchmark.h>

#include <string>

#include "service/request/accessRules.h"

namespace {

using Tessary::AccessRules::IsAccessAllowed;

std::string Repeated(std::string_view text, size_t times) {
    std::string result;
    for (size_t i = 0; i < times; ++i)
        result += text;
    return result;
}

// Warnings of abandoned matches would flood the output: the figures leave out logging.
const Plinth::Service::Logger& QuietLogger() {
    static Plinth::Service::StaticLogger logger("RulesBench");
    logger->SetLevel(Plinth::Service::kLogError);
    return *logger;
}

void CheckRules(benchmark::State& state, const std::string& path, const std::string& grant,
                const std::string& deny) {
    const Plinth::Service::Logger& logger = QuietLogger();
    bool allowed = false;
    for (auto _ : state)
        allowed = IsAccessAllowed(path, grant, deny, logger);
    state.SetLabel(std::string(allowed ? "allowed" : "refused") + ", " +
                   std::to_string(path.size() + grant.size() + deny.size()) + " bytes");
}

const std::string kOptionalGroups = "/a/" + Repeated("(a?)", 200) + std::string(200, 'a') + "b";
const std::string kNestedStars = Repeated("(a*)*", 150) + "b";
const std::string kLongAs = "/" + std::string(3000, 'a') + "cb";

void BM_OrdinaryRequest(benchmark::State& state) {
    CheckRules(state, "/vm-templates/ubuntu/disk-0001.vmdk",
               "^/vm-templates/(ubuntu|debian)/[a-z0-9-]+\\.(vmdk|json)$",
               "^/vm-templates/.*/(secrets|private)/.*;.*\\.(key|pem)$");
}

void BM_DenyOptionalGroups(benchmark::State& state) {
    CheckRules(state, "/a/" + std::string(1500, 'a'), "", kOptionalGroups);
}

void BM_GrantNestedStars(benchmark::State& state) {
    CheckRules(state, "/" + std::string(3000, 'a'), kNestedStars, ".*");
}

// The same two with a 'b' in the path, so that only backtracking can tell.
void BM_DenyOptionalGroupsReachingB(benchmark::State& state) {
    CheckRules(state, "/a/" + std::string(1500, 'a') + "b", "", kOptionalGroups);
}

void BM_GrantNestedStarsReachingB(benchmark::State& state) {
    CheckRules(state, "/" + std::string(3000, 'a') + "cb", "/" + kNestedStars, ".*");
}

void BM_RepeatedBackReferences(benchmark::State& state) {
    CheckRules(state, kLongAs, "", "/(a*)\\1*\\1*\\1*b");
}

void BM_FiveHundredGroups(benchmark::State& state) {
    CheckRules(state, "/" + std::string(2000, 'a') + "cb", "", "/" + Repeated("(a?)", 500) + "b");
}

void BM_ManyRulesEachNearTheLimit(benchmark::State& state) {
    CheckRules(state, "/" + std::string(1000, 'a') + "cb", Repeated("/a*a*b;", 440), ".*");
}

// Grant rules whose backtracking frames are large (500 groups): the first runs into the memory
// limit, the second into the budget.
void BM_GroupHeavyRulesBackToBack(benchmark::State& state) {
    CheckRules(state, "/" + std::string(80, 'a') + "cb",
               Repeated("/" + Repeated("(a?)", 500) + "b;", 2), "");
}

// The rules a client typically sends to carve its files out of a shared repository: ten grant
// rules, the one that matches last, and a deny rule that refuses the rest.
void BM_TenGrantRulesMatchLast(benchmark::State& state) {
    std::string grants;
    for (int i = 0; i < 9; ++i)
        grants += "^/vm-templates/tenant-" + std::to_string(i) + "/[a-z0-9-]+\\.(vmdk|json)$;";
    grants += "^/vm-templates/(ubuntu|debian)/[a-z0-9-]+\\.(vmdk|json)$";
    CheckRules(state, "/vm-templates/ubuntu/disk-0001.vmdk", grants, ".*");
}

// The most rules a request can hold, each cheap: compiling is all the cost.
void BM_TwoThousandShortRules(benchmark::State& state) {
    CheckRules(state, "/x", Repeated("a;", 2000), ".*");
}

BENCHMARK(BM_OrdinaryRequest)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DenyOptionalGroups)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GrantNestedStars)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DenyOptionalGroupsReachingB)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GrantNestedStarsReachingB)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RepeatedBackReferences)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FiveHundredGroups)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ManyRulesEachNearTheLimit)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GroupHeavyRulesBackToBack)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TenGrantRulesMatchLast)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TwoThousandShortRules)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
