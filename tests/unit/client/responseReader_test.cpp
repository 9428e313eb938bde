/*
 * Runs ResponseReader on one end of a socket pair while a thread writes a scripted response into
 * the other end, in pieces of a chosen size. The tests then check the outcome, whether a header
 * reached the handler, how many content bytes came through, and whether an explanation was given.
 * ScriptedPeer owns the service end inside its writer thread, so that end stays open until the
 * writer is done. Received keeps the reader's result and the collecting handler side by side for
 * the checks.
 */
#include "client/lib/responseReader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <utility>

#include "client/lib/unixStream.h"
#include "tests/unit/client/clientTestSupport.h"
#include "tests/unit/datamap/testBytes.h"

namespace Tessary::Client {
namespace {

// Plays the service's side of a socket pair: writes the bytes in pieces of the given size,
// each a separate send, then closes.
class ScriptedPeer {
  public:
    // A small piece size splits the length word and the header across sends; for example, 7 bytes
    // per send means the reader must assemble the 4-byte length and the header from several reads.
    ScriptedPeer(UnixStream peer, std::string bytes, size_t piece)
        : writer([peer = std::move(peer), bytes = std::move(bytes), piece]() mutable {
              for (size_t at = 0; at < bytes.size(); at += piece) {
                  std::string_view chunk = std::string_view(bytes).substr(at, piece);
                  if (peer.SendAll(chunk, 10000).status != IoStatus::Ok) {
                      return;  // the reader gave up early; its outcome says why
                  }
              }
          }) {}
    // The destructor joins the writer. In ReadScripted the peer is declared after the pair, so
    // this join happens before the client end is destroyed.
    ~ScriptedPeer() { writer.join(); }

  private:
    std::thread writer;
};

struct Received {
    FetchResult result;
    CollectingHandler handler;
};

void ReadScripted(const std::string& bytes, size_t piece, Received& received) {
    auto [client, service] = UnixStream::Pair();
    ScriptedPeer peer(std::move(service), bytes, piece);
    // Read runs on the test thread with a 10000 ms time-out while the writer feeds it.
    received.result = ResponseReader(client, received.handler, 10000).Read();
}

TEST(ResponseReaderTest, ClassifiesHowTheResponseEnds) {
    const std::string content = PatternContent(300000);  // larger than a socket buffer
    struct Case {
        const char* name;
        std::string bytes;
        size_t piece;
        FetchOutcome outcome;
        bool headerDelivered;
        size_t contentBytes;
    };
    // In "closed inside the header", 13 bytes are the 4-byte length plus 9 header bytes. In "bytes
    // after the content", the reader hands over the 5 declared bytes and then rejects the 7 extra
    // ones. In "implausible header length", 0x00100001 is 1048577, just over 1 MiB.
    const Case cases[] = {
        {"success, sent a few bytes at a time",
         ResponseHeaderBytes(0, 10000) + content.substr(0, 10000), 7, FetchOutcome::Success, true,
         10000},
        {"success larger than any buffer", ResponseHeaderBytes(0, 300000) + content, 4096,
         FetchOutcome::Success, true, 300000},
        {"success with empty content", ResponseHeaderBytes(0, 0), 1, FetchOutcome::Success, true,
         0},
        {"error with message", ResponseHeaderBytes(2, std::nullopt, "Resource not found"), 5,
         FetchOutcome::ErrorResponse, true, 0},
        {"error without message", ResponseHeaderBytes(1), 100, FetchOutcome::ErrorResponse, true,
         0},
        {"closed before any byte", "", 1, FetchOutcome::ClosedWithoutResponse, false, 0},
        {"closed inside the length", FromHex("0000"), 1, FetchOutcome::ProtocolViolation, false, 0},
        {"closed inside the header", ResponseHeaderBytes(0, 5).substr(0, 13), 1,
         FetchOutcome::ProtocolViolation, false, 0},
        {"content cut short", ResponseHeaderBytes(0, 100) + content.substr(0, 60), 16,
         FetchOutcome::TruncatedContent, true, 60},
        {"bytes after the content", ResponseHeaderBytes(0, 5) + content.substr(0, 12), 100,
         FetchOutcome::ProtocolViolation, true, 5},
        {"content after an error", ResponseHeaderBytes(2, std::nullopt, "no") + "x", 100,
         FetchOutcome::ProtocolViolation, true, 0},
        {"header that does not parse", Framed(FromHex("00000005")), 100,
         FetchOutcome::ProtocolViolation, false, 0},
        {"header without errorCode", ResponseHeaderBytes(std::nullopt, 5), 100,
         FetchOutcome::ProtocolViolation, false, 0},
        {"success without contentSize", ResponseHeaderBytes(0), 100,
         FetchOutcome::ProtocolViolation, false, 0},
        {"success with negative contentSize", ResponseHeaderBytes(0, -1), 100,
         FetchOutcome::ProtocolViolation, false, 0},
        {"errorCode that is a string",
         Framed(FromHex("00000002 00000001 00000001 30 00000001 00000002 00000000 00000000")), 100,
         FetchOutcome::ProtocolViolation, false, 0},
        {"implausible header length", FromHex("00100001"), 100, FetchOutcome::ProtocolViolation,
         false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Received received;
        ReadScripted(c.bytes, c.piece, received);
        // The outcome name and the detail are printed so a failing case explains itself.
        EXPECT_EQ(received.result.outcome, c.outcome)
            << OutcomeName(received.result.outcome) << ": " << received.result.detail;
        EXPECT_EQ(received.handler.headers, c.headerDelivered ? 1 : 0);
        EXPECT_EQ(received.result.contentBytes, c.contentBytes);
        // Whatever content came through must be the pattern's prefix of that length: nothing lost,
        // repeated or reordered.
        EXPECT_EQ(received.handler.content, content.substr(0, c.contentBytes));
        // An explanation is given exactly when the outcome is neither Success nor ErrorResponse.
        EXPECT_EQ(received.result.detail.empty(),
                  c.outcome == FetchOutcome::Success || c.outcome == FetchOutcome::ErrorResponse);
    }
}

TEST(ResponseReaderTest, ReportsTheHeaderFields) {
    Received success;
    ReadScripted(ResponseHeaderBytes(0, 3) + "abc", 100, success);
    EXPECT_EQ(success.result.header.errorCode, 0);
    EXPECT_EQ(success.result.header.contentSize, 3);
    EXPECT_EQ(success.handler.header.contentSize, 3);

    Received error;
    ReadScripted(ResponseHeaderBytes(2, std::nullopt, "Resource not found"), 100, error);
    EXPECT_EQ(error.result.header.errorCode, 2);
    EXPECT_EQ(error.result.header.errorMessage, "Resource not found");
    // contentSize reads -1 when the header did not carry the field.
    EXPECT_EQ(error.result.header.contentSize, -1);
    EXPECT_EQ(error.handler.header.errorMessage, "Resource not found");
}

TEST(ResponseReaderTest, SilentPeerTimesOut) {
    auto [client, service] = UnixStream::Pair();
    // Only the 4-byte length and 2 header bytes are sent, and the service end stays open, so the
    // reader waits and reaches its 50 ms time-out instead of seeing end of stream.
    ASSERT_EQ(service.SendAll(ResponseHeaderBytes(0, 10).substr(0, 6), 1000).status, IoStatus::Ok);
    CollectingHandler handler;
    FetchResult result = ResponseReader(client, handler, 50).Read();
    EXPECT_EQ(result.outcome, FetchOutcome::TimedOut) << result.detail;
    EXPECT_EQ(handler.headers, 0);
}

}  // namespace
}  // namespace Tessary::Client
