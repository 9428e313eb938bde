// Serving resources end to end: the exact response bytes, the mapping of paths to files, the
// caller's rules, the size limit, failures on the service's side, and many clients at once.
#include <filesystem>
#include <latch>
#include <thread>

#include "tests/integration/tessadFixture.h"

namespace Tessary::IntegrationTest {
namespace {

namespace fs = std::filesystem;

// Matches the maximum that the service logs when it refuses a resource ("max 536870912"). The
// tests serve one file of exactly this size and one that is a single byte larger.
constexpr int64_t kMaxResourceSize = 536870912;

// A directory path of about 3000 characters, each component as long as a file name may be.
std::string LongDirectoryPath() {
    // Twelve components of 250 'a's, each with its leading slash, give 12 × 251 = 3012 characters.
    // The rules cases append "/" to reach this directory's metadata file.
    std::string path;
    for (int level = 0; level < 12; ++level)
        path += "/" + std::string(250, 'a');
    return path;
}

// Hex of no bytes is the empty string, so this asserts that the service closed after sending
// nothing at all, not even part of a header.
void ExpectClosedWithoutResponse(const RawReply& reply) {
    EXPECT_TRUE(reply.closed);
    EXPECT_EQ(Hex(reply.bytes), "");
}

// Each test here starts with two one-line files in different directories, so a rule can be shown
// to tell /a/x from /b/x.
class ServingTest : public TessadTest {
  protected:
    void SetUp() override {
        host.AddFile("a/x", "content of a/x");
        host.AddFile("b/x", "content of b/x");
        ASSERT_TRUE(host.StartServing());
    }
};

TEST_F(ServingTest, ResourceArrivesAsTheResponseDataMapThenTheContentThenEndOfStream) {
    std::string content = RandomBytes(10000, 1);
    host.AddFile("a/ten-thousand", content);

    RawReply reply = host.SendRaw(FetchRequestMap("/a/ten-thousand").Encoded());
    EXPECT_TRUE(reply.closed);
    // The reply must be the 36 header bytes followed by exactly the content, with nothing after it
    // before the close.
    ASSERT_EQ(reply.bytes.size(), 36u + content.size());
    EXPECT_EQ(Hex(reply.bytes.substr(0, 36)),
              "00000020 00000001 00000001 00000000 00000000 00000001 00000002 00002710 00000000");
    // Compared with == rather than EXPECT_EQ, so a mismatch prints a short message instead of ten
    // thousand bytes.
    EXPECT_TRUE(reply.bytes.substr(36) == content) << "content differs";
}

TEST_F(ServingTest, EmptyResourceHasContentSizeZeroAndNoContent) {
    host.AddFile("a/empty", "");
    RawReply reply = host.SendRaw(FetchRequestMap("/a/empty").Encoded());
    EXPECT_TRUE(reply.closed);
    // This is the same header as above except for its content-size word, and no bytes follow it.
    EXPECT_EQ(Hex(reply.bytes),
              "00000020 00000001 00000001 00000000 00000000 00000001 00000002 00000000 00000000");
}

// One parameter set for RulesTest. The rules go into the request's grant and deny strings, with
// ';' separating the rules within each string.
struct RuleCase {
    const char* name;
    std::string grantRules;
    std::string denyRules;
    std::string path;
    bool allowed;
    std::string logged;  // a line that shows how the rules were read
};

class RulesTest : public ServingTest, public testing::WithParamInterface<RuleCase> {};

// Refusals come at once: the fetch's own time-out (the event timeout) is shorter than the
// smallest delay a client-caused failure would get.
TEST_P(RulesTest, RulesDecideWhetherThePathIsServed) {
    const RuleCase& rule = GetParam();
    // Gives the long directory a metadata file, so the trailing-slash paths in the pathological
    // cases name a real resource. substr(1) drops the leading slash because AddFile takes
    // repository-relative paths.
    host.AddFile(LongDirectoryPath().substr(1) + "/metadata.json", "long directory");

    FetchReply reply = host.Fetch(rule.path, rule.grantRules, rule.denyRules);
    if (rule.allowed) {
        // The expected body follows from the path. The long directory's "/" maps to its metadata
        // file, and any other path P maps to "content of " plus P without its slash; for example,
        // "/a/x" gives "content of a/x".
        ExpectContent(reply, rule.path == LongDirectoryPath() + "/"
                                 ? "long directory"
                                 : "content of " + rule.path.substr(1));
    } else {
        EXPECT_EQ(reply.result.outcome, Client::FetchOutcome::ErrorResponse) << reply.result.detail;
        EXPECT_EQ(reply.result.header.errorCode, 1);
        EXPECT_TRUE(reply.result.header.errorMessage.starts_with("Access check failed"))
            << reply.result.header.errorMessage;
        // A refusal carries no content, which the header shows as size -1.
        EXPECT_EQ(reply.result.header.contentSize, -1);
    }
    // The log line shows which rule decided, since the same answer could come from different
    // rules.
    EXPECT_TRUE(host.WaitForLog(rule.logged));
}

// Each case's name becomes the test name. "/a/(;.*" splits into the invalid "/a/(", which is
// skipped, and ".*", which still refuses. ";;/a/x;;" leaves one rule, and the "\n" pins the logged
// rule to exactly /a/x.
INSTANTIATE_TEST_SUITE_P(
    Rules, RulesTest,
    testing::Values(RuleCase{"GrantCarvesAnExceptionOutOfDeny", "/a/.*", ".*", "/a/x", true,
                             "/a/x matched grant rule /a/.*"},
                    RuleCase{"DenyRefusesWhatNoGrantMatches", "/a/.*", ".*", "/b/x", false,
                             "/b/x matched deny rule .*"},
                    RuleCase{"DenyMustMatchTheWholePath", "", "/a", "/a/x", true,
                             "/a/x did not match any deny rule"},
                    RuleCase{"GrantAloneNeverRefuses", ".*\\.txt", "", "/a/x", true,
                             "/a/x did not match any deny rule"},
                    RuleCase{"InvalidRuleIsSkipped", "", "/a/(;.*", "/a/x", false,
                             "Syntax error in deny rule /a/("},
                    RuleCase{"EmptyRulesBetweenSeparatorsVanish", "", ";;/a/x;;", "/a/x", false,
                             "/a/x matched deny rule /a/x\n"},
                    RuleCase{"SeparatedRuleMatchesOnlyItsPath", "", ";;/a/x;;", "/b/x", true,
                             "1 deny rules specified in the request"},
                    // A match abandoned at the bound fails closed on both sides. The rule
                    // cannot match (the path has more than one component), but only
                    // exponential backtracking over each run of 'a's could tell.
                    RuleCase{"PathologicalDenyRuleRefuses", "", "/(a*)*/",
                             LongDirectoryPath() + "/", false,
                             "Abandoned matching deny rule /(a*)*/, counted as matched"},
                    RuleCase{"PathologicalGrantRuleGrantsNothing", "/(a*)*/", ".*",
                             LongDirectoryPath() + "/", false,
                             "Abandoned matching grant rule /(a*)*/, counted as not matched"},
                    RuleCase{"PathologicalGrantRuleAloneRefusesNothing", "/(a*)*/", "",
                             LongDirectoryPath() + "/", true,
                             "Abandoned matching grant rule /(a*)*/, counted as not matched"}),
    [](const testing::TestParamInfo<RuleCase>& info) { return info.param.name; });

TEST_F(ServingTest, MissingResourceGetsNoBytesWhileAnotherClientIsServed) {
    // Asks for a missing file and keeps the connection open while the service holds its answer
    // back for a drawn delay.
    Client::UnixStream waiting = host.Connect();
    ASSERT_EQ(waiting.SendAll(FetchRequestMap("/a/missing").Encoded(), 1000).status,
              Client::IoStatus::Ok);
    // Waiting for this line makes sure the delay has started before the second client fetches.
    ASSERT_TRUE(host.WaitForLog("Slowing down response for resource /a/missing by "));

    ExpectContent(host.Fetch("/a/x"), "content of a/x");
    // Two seconds in, the delayed client has received neither bytes nor a close, while the other
    // fetch has already completed.
    RawReply early = ReadUntilClosed(waiting, 2s);
    EXPECT_FALSE(early.closed);
    EXPECT_EQ(Hex(early.bytes), "");
}

TEST_F(ServingTest, ResourceOverTheSizeLimitEndsTheConnectionWithoutAResponse) {
    // A sparse file reaches the limit without using disk space. The file that is one byte over
    // must be dropped, and the size error is logged before the drop.
    host.AddSparseFile("a/too-big", kMaxResourceSize + 1);
    ExpectClosedWithoutResponse(host.SendRaw(FetchRequestMap("/a/too-big").Encoded()));
    EXPECT_TRUE(host.WaitForLogInOrder(
        {"Resource /a/too-big size (536870913 bytes) is bigger than max 536870912",
         "Dropping response due to error 52"}));
}

TEST_F(ServingTest, ResourceOfExactlyTheSizeLimitIsServedInFull) {
    host.AddSparseFile("a/largest", kMaxResourceSize);
    ZeroCounter counter;
    // Counting the bytes instead of collecting them keeps half a gigabyte out of the test's
    // memory. A sparse file reads back as zeros, so allZero ties the bytes to the file.
    Client::FetchResult result = host.Fetch({"/a/largest", "", ""}, counter);
    EXPECT_EQ(result.outcome, Client::FetchOutcome::Success) << result.detail;
    EXPECT_EQ(result.header.contentSize, kMaxResourceSize);
    EXPECT_EQ(counter.bytes, static_cast<uint64_t>(kMaxResourceSize));
    EXPECT_TRUE(counter.allZero);
}

TEST_F(ServingTest, DeletedRepositoryRootEndsTheConnectionWithoutAResponse) {
    // Removing the root after the service has started means the failure is met while serving, not
    // at startup.
    fs::remove_all(host.RepositoryDir());
    ExpectClosedWithoutResponse(host.SendRaw(FetchRequestMap("/a/x").Encoded()));
    EXPECT_TRUE(host.WaitForLogInOrder(
        {"Repository root " + host.RepositoryDir().string() + "/ is non-accessible directory",
         "Dropping response due to error 5"}));
}

TEST_F(ServingTest, SixtyFourConcurrentClientsAllReceiveTheirBytes) {
    constexpr int kClients = 64;
    std::string content = RandomBytes(200 * 1024, 2);
    host.AddFile("a/shared", content);

    std::vector<FetchReply> replies(kClients);
    // The latch releases the 64 threads only once each of them has arrived, so their requests
    // overlap instead of running one after another.
    std::latch start(kClients);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&, i] {
            start.arrive_and_wait();
            // Each thread writes only its own slot of replies, and every thread is joined before
            // any slot is read.
            replies[i] = host.Fetch("/a/shared");
        });
    }
    for (std::thread& client : clients)
        client.join();
    for (int i = 0; i < kClients; ++i) {
        SCOPED_TRACE("client " + std::to_string(i));
        EXPECT_EQ(replies[i].result.outcome, Client::FetchOutcome::Success)
            << replies[i].result.detail;
        EXPECT_TRUE(replies[i].content == content) << "content differs";
    }
}

struct MetadataMapping {
    const char* name;
    const char* configured;  // nullptr: the default name
    const char* metadataFile;
};

class MetadataMappingTest : public TessadTest,
                            public testing::WithParamInterface<MetadataMapping> {};

TEST_P(MetadataMappingTest, DirectoryPathsAreAnsweredWithTheMetadataFile) {
    std::string metadata = GetParam().metadataFile;
    // With no configured name, no configuration is written and the default metadata.json applies.
    // Otherwise the name is set before StartServing reads it.
    if (GetParam().configured != nullptr)
        host.WriteConfig(std::string("<metadataFile>") + GetParam().configured + "</metadataFile>");
    host.AddFile("a/" + metadata, "metadata of a");
    host.AddFile("a/b/" + metadata, "metadata of a/b");
    ASSERT_TRUE(host.StartServing());

    // The directory /a is answered with its metadata file with or without the trailing slash. This
    // test also expects the same answer for an absent "old-" file in it.
    for (const std::string& path : std::vector<std::string>{"/a/", "/a", "/a/old-" + metadata}) {
        SCOPED_TRACE(path);
        ExpectContent(host.Fetch(path), "metadata of a");
    }
    // A nested directory gets its own metadata file, not its parent's.
    ExpectContent(host.Fetch("/a/b/"), "metadata of a/b");
}

INSTANTIATE_TEST_SUITE_P(
    Names, MetadataMappingTest,
    testing::Values(MetadataMapping{"Default", nullptr, "metadata.json"},
                    MetadataMapping{"Configured", "manifest.xml", "manifest.xml"}),
    [](const testing::TestParamInfo<MetadataMapping>& info) { return info.param.name; });

}  // namespace
}  // namespace Tessary::IntegrationTest
