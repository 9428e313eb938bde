// What the service accepts as a request. Anything it does not accept ends the connection with
// nothing written, and the service goes on serving everyone else.
#include <thread>

#include "tests/integration/tessadFixture.h"

namespace Tessary::IntegrationTest {
namespace {

using Client::kFieldCommand;
using Client::kFieldDenyRules;
using Client::kFieldGrantRules;
using Client::kFieldResource;

constexpr char kContent[] = "content of a/x";
constexpr uint32_t kLargestPayload = 4092;
constexpr uint32_t kFillerField = 7;

// The complete answer to a request for a resource holding `content`.
std::string SuccessBytes(const std::string& content) {
    return WireMap()
               .Int64(Client::kFieldErrorCode, 0)
               .Int64(Client::kFieldContentSize, static_cast<int64_t>(content.size()))
               .Encoded() +
           content;
}

// A request for /a/x padded to exactly `payloadSize` bytes with a field the service ignores.
std::string PaddedRequest(uint32_t payloadSize) {
    constexpr size_t kStringFieldHeader = 12;
    WireMap request = FetchRequestMap("/a/x");
    request.String(kFillerField,
                   std::string(payloadSize - request.Fields().size() - kStringFieldHeader, 'f'));
    return request.Encoded();
}

std::string WithAnnouncedLength(uint32_t announced, const std::string& fields) {
    return BigEndian32(announced) + fields;
}

struct RequestCase {
    const char* name;
    std::string bytes;
    bool shutdownWrite;  // the client stops sending after these bytes
    bool served;         // answered with kContent; otherwise closed without a byte
};

std::vector<RequestCase> RequestCases() {
    const std::string valid = FetchRequestMap("/a/x").Fields();
    auto request = [](const WireMap& map) { return map.Encoded(); };
    using namespace std::string_literals;
    return {
        {"LengthZero", BigEndian32(0) + valid, false, false},
        {"LengthBeyondTheBuffer", PaddedRequest(kLargestPayload + 1), false, false},
        {"LargestPayload", PaddedRequest(kLargestPayload), false, true},
        {"PrefixCutShort", BigEndian32(valid.size()).substr(0, 2), true, false},
        {"PayloadShorterThanAnnounced", WithAnnouncedLength(valid.size() + 10, valid), true, false},
        // Only the announced bytes are the request: here they end inside the path field.
        {"MoreBytesThanAnnounced", WithAnnouncedLength(valid.size() - 3, valid), false, false},
        {"GarbageDataMap", WithAnnouncedLength(16, "this is no map!!"), false, false},
        {"DuplicateField", request(FetchRequestMap("/a/x").Int64(kFieldCommand, 1)), false, false},
        {"CommandTwo", request(WireMap().Int64(kFieldCommand, 2).String(kFieldResource, "/a/x")),
         false, false},
        {"CommandWithHighWordSet",
         request(WireMap().Int64(kFieldCommand, 0x500000001).String(kFieldResource, "/a/x")), false,
         true},
        {"CommandAsString",
         request(WireMap().String(kFieldCommand, "1").String(kFieldResource, "/a/x")), false,
         false},
        {"MissingCommand", request(WireMap().String(kFieldResource, "/a/x")), false, false},
        {"PathAsInt64", request(WireMap().Int64(kFieldCommand, 1).Int64(kFieldResource, 1)), false,
         false},
        {"MissingPath", request(WireMap().Int64(kFieldCommand, 1)), false, false},
        {"RelativePath", request(FetchRequestMap("a/x")), false, false},
        {"ParentComponent", request(FetchRequestMap("/b/../a/x")), false, false},
        {"CurrentComponent", request(FetchRequestMap("/a/./x")), false, false},
        {"EndsInParent", request(FetchRequestMap("/a/x/..")), false, false},
        {"EndsInCurrent", request(FetchRequestMap("/a/.")), false, false},
        // Cut at the NUL, the path would name a file that exists.
        {"PathWithNul", request(FetchRequestMap("/a/x\0.txt"s)), false, false},
        {"DotDotPrefixedName", request(FetchRequestMap("/a/..x")), false, true},
        {"DotPrefixedName", request(FetchRequestMap("/a/.x")), false, true},
        {"GrantRulesAsInt64", request(FetchRequestMap("/a/x").Int64(kFieldGrantRules, 1)), false,
         false},
        {"DenyRulesAsInt64", request(FetchRequestMap("/a/x").Int64(kFieldDenyRules, 1)), false,
         false},
        // A zero-length string field does not parse, so the whole request is refused.
        {"EmptyDenyRules", request(FetchRequestMap("/a/x").String(kFieldDenyRules, "")), false,
         false},
    };
}

class RequestsTest : public TessadTest {
  protected:
    void SetUp() override {
        for (const char* name : {"a/x", "a/..x", "a/.x"})
            host.AddFile(name, kContent);
        ASSERT_TRUE(host.StartServing());
    }

    void ExpectStillServing() {
        FetchReply reply = host.Fetch("/a/x");
        EXPECT_EQ(reply.result.outcome, Client::FetchOutcome::Success) << reply.result.detail;
        EXPECT_EQ(reply.content, kContent);
    }
};

class RequestCaseTest : public RequestsTest, public testing::WithParamInterface<RequestCase> {};

TEST_P(RequestCaseTest, IsServedOrClosedWithoutAByte) {
    RawReply reply = host.SendRaw(GetParam().bytes, GetParam().shutdownWrite);
    EXPECT_TRUE(reply.closed);
    if (GetParam().served) {
        EXPECT_EQ(Hex(reply.bytes), Hex(SuccessBytes(kContent)));
    } else {
        EXPECT_EQ(Hex(reply.bytes), "");
    }
    ExpectStillServing();
}

INSTANTIATE_TEST_SUITE_P(Requests, RequestCaseTest, testing::ValuesIn(RequestCases()),
                         [](const testing::TestParamInfo<RequestCase>& info) {
                             return info.param.name;
                         });

// The request trickles in; each pause gives the service the chance to read a fragment, so the
// length prefix and the payload are assembled from several reads. Correctness does not depend
// on the pauses, only how much of the reassembly they exercise.
TEST_F(RequestsTest, RequestSentInFragmentsIsAssembled) {
    std::string request = FetchRequestMap("/a/x").Encoded();
    Client::UnixStream stream = host.Connect();
    std::vector<std::string_view> fragments;
    std::string_view rest = request;
    for (size_t size : {1, 1, 1, 1, 5, 7}) {
        fragments.push_back(rest.substr(0, size));
        rest.remove_prefix(size);
    }
    fragments.push_back(rest);
    for (std::string_view fragment : fragments) {
        ASSERT_EQ(stream.SendAll(fragment, 1000).status, Client::IoStatus::Ok);
        std::this_thread::sleep_for(20ms);
    }
    RawReply reply = ReadUntilClosed(stream);
    EXPECT_TRUE(reply.closed);
    EXPECT_EQ(Hex(reply.bytes), Hex(SuccessBytes(kContent)));
}

}  // namespace
}  // namespace Tessary::IntegrationTest
