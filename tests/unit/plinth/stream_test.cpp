/*
 * Exercises Stream's asynchronous reads, writes, held writes, file sends, drain waits, time-outs
 * and Close. Each test uses a stream accepted from a real local server socket, with a blocking
 * client descriptor as the peer. Pending turns the first callback of each operation into an
 * Outcome. Tests check from it whether the operation finished before the call returned and on
 * which thread, plus the error text, the time-out it reports, cancellation and the byte count.
 * Later calls are only counted, so a test can catch an operation that completes twice.
 */
#include "platform/plinth/stream.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "platform/plinth/serverSocket.h"
#include "platform/plinth/systemFactory.h"
#include "platform/plinth/threadPool.h"
#include "tests/unit/plinth/testSupport.h"

namespace {

using Plinth::CanceledException;
using Plinth::Exception;
using Plinth::Ref;
using Plinth::System::GetMonotonicTime;
using Plinth::System::GetSystemFactory;
using Plinth::System::ServerSocket;
using Plinth::System::Stream;
using namespace PlinthTest;

// Far more than a UNIX socket's buffers hold, so a write of it has to wait for the peer.
constexpr size_t kLargeWrite = 8 << 20;
// 50 ms per operation; timed tests also check that at least this much time really passed before
// the failure.
constexpr int64_t kShortTimeoutUs = 50'000;

// timeoutUs stays -1 unless the error is a TimeoutException.
struct Outcome {
    std::string error;  // empty on success
    bool canceled = false;
    int64_t timeoutUs = -1;  // the time allowed, when the operation timed out
    size_t count = 0;
    // Comparing this with the test's own thread tells whether the operation finished inline,
    // before the asynchronous call returned.
    std::thread::id thread;
};

// Records the first completion of one operation and counts every call of its callback.
class Pending {
  public:
    // Each callback holds the state by shared pointer, so a callback that runs late still has
    // valid state to record into.
    Stream::ReadCallback ForRead() {
        return [state = state](Stream*, const Exception* error, size_t count) {
            Record(*state, error, count);
        };
    }
    // A write reports no count, so zero is recorded.
    Stream::WriteCallback ForWrite() {
        return [state = state](Stream*, const Exception* error) { Record(*state, error, 0); };
    }
    Stream::SendFileCallback ForSendFile() {
        return [state = state](Stream*, const Exception* error, size_t count) {
            Record(*state, error, count);
        };
    }
    bool Done() const { return IsReady(future); }
    int Calls() const { return state->calls.load(); }
    Outcome Wait() { return Await(future); }

  private:
    struct State {
        std::promise<Outcome> promise;
        std::atomic<int> calls{0};
    };

    // Only the first call fulfils the promise, since a second set_value would throw. Later calls
    // only raise calls, which tests compare with 1.
    static void Record(State& state, const Exception* error, size_t count) {
        Outcome outcome;
        if (error != nullptr)
            outcome.error = error->what();
        // dynamic_cast of a null pointer gives null, so a success never counts as canceled.
        outcome.canceled = dynamic_cast<const CanceledException*>(error) != nullptr;
        if (const auto* timeout = dynamic_cast<const Plinth::TimeoutException*>(error))
            outcome.timeoutUs = timeout->GetTimeoutUs();
        outcome.count = count;
        outcome.thread = std::this_thread::get_id();
        if (state.calls.fetch_add(1) == 0)
            state.promise.set_value(outcome);
    }

    std::shared_ptr<State> state = std::make_shared<State>();
    std::future<Outcome> future = state->promise.get_future();
};

// Bytes that depend on their position, so shifted or reordered data compares unequal. For example,
// i=1 gives 131 and i=2 gives 262 mod 251 = 11. The i/4099 term adds one every 4099 bytes.
std::string Pattern(size_t length) {
    std::string bytes(length, '\0');
    for (size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<char>((i * 131 + i / 4099) % 251);
    return bytes;
}

// A stream accepted from a real server socket, with the client end as a blocking descriptor.
class StreamTest : public ::testing::Test {
  protected:
    // The accept is issued before the client connects, so it is already waiting for the
    // connection. An accept error is stored in the future as a runtime_error instead of a stream.
    void SetUp() override {
        GetSystemFactory().CreateLocalServerSocket(dir.Entry("stream.sock"), 0, server);
        auto accepted = std::make_shared<std::promise<Ref<Stream>>>();
        auto future = accepted->get_future();
        server->AsyncAccept([accepted](ServerSocket*, const Exception* error, Stream* accept) {
            if (error != nullptr) {
                accepted->set_exception(std::make_exception_ptr(std::runtime_error(error->what())));
            } else {
                accepted->set_value(Ref<Stream>(accept));
            }
        });
        peer = ConnectTo(server->GetPath());
        stream = Await(future);
    }

    // stream is null when SetUp failed before the accept completed.
    void TearDown() override {
        if (stream)
            stream->Close();
        server->Close();
    }

    TempDir dir;
    Ref<ServerSocket> server;
    Ref<Stream> stream;
    UniqueFd peer;
};

// Nothing has been sent yet, so the first read must still be waiting when AsyncRead returns.
TEST_F(StreamTest, ReadCompletesWithTheBytesThatArrive) {
    char waiting[16];
    Pending first;
    stream->AsyncRead(waiting, sizeof waiting, first.ForRead());
    EXPECT_FALSE(first.Done());
    WriteAll(peer.Get(), "hello");
    Outcome got = first.Wait();
    EXPECT_EQ(got.error, "");
    ASSERT_EQ(got.count, 5u);
    EXPECT_EQ(std::string(waiting, 5), "hello");

    // A UNIX socket queues the bytes at the receiver before write returns, so this read finds
    // them there and must deliver them before AsyncRead returns, on the calling thread.
    WriteAll(peer.Get(), "again");
    char ready[16];
    Pending second;
    stream->AsyncRead(ready, sizeof ready, second.ForRead());
    ASSERT_TRUE(second.Done());
    got = second.Wait();
    EXPECT_EQ(got.thread, std::this_thread::get_id());
    ASSERT_EQ(got.count, 5u);
    EXPECT_EQ(std::string(ready, 5), "again");
}

// A zero-length read with a null buffer only signals that data is waiting. The next read then gets
// all four bytes, which shows nothing was consumed.
TEST_F(StreamTest, ZeroLengthReadWaitsForDataWithoutConsumingIt) {
    Pending wait;
    stream->AsyncRead(nullptr, 0, wait.ForRead());
    EXPECT_FALSE(wait.Done());
    WriteAll(peer.Get(), "data");
    Outcome got = wait.Wait();
    EXPECT_EQ(got.error, "");
    EXPECT_EQ(got.count, 0u);

    char buffer[16];
    Pending read;
    stream->AsyncRead(buffer, sizeof buffer, read.ForRead());
    got = read.Wait();
    ASSERT_EQ(got.count, 4u);
    EXPECT_EQ(std::string(buffer, 4), "data");
}

// Closing the peer ends the stream. Both the waiting read and a later read succeed with zero bytes
// instead of failing.
TEST_F(StreamTest, ReadOnClosedPeerCompletesWithZeroBytes) {
    char buffer[16];
    Pending waiting;
    stream->AsyncRead(buffer, sizeof buffer, waiting.ForRead());
    peer.Reset();
    Outcome got = waiting.Wait();
    EXPECT_EQ(got.error, "");
    EXPECT_EQ(got.count, 0u);

    Pending afterClose;
    stream->AsyncRead(buffer, sizeof buffer, afterClose.ForRead());
    got = afterClose.Wait();
    EXPECT_EQ(got.error, "");
    EXPECT_EQ(got.count, 0u);
}

// The failure carries the description given to SetReadTimeout as its text and reports the 50 ms
// that were allowed.
TEST_F(StreamTest, ReadTimeoutFailsTheReadWithItsDescription) {
    stream->SetReadTimeout(kShortTimeoutUs, Stream::kTimeoutPerOperation,
                           "Timed out reading request");
    char buffer[16];
    Pending read;
    int64_t start = GetMonotonicTime();
    stream->AsyncRead(buffer, sizeof buffer, read.ForRead());
    Outcome got = read.Wait();
    EXPECT_GE(GetMonotonicTime() - start, kShortTimeoutUs);
    EXPECT_EQ(got.error, "Timed out reading request");
    EXPECT_EQ(got.timeoutUs, kShortTimeoutUs);
    EXPECT_FALSE(got.canceled);
    EXPECT_EQ(read.Calls(), 1);

    // The time-out ended one operation, not the stream.
    WriteAll(peer.Get(), "late");
    Pending next;
    stream->AsyncRead(buffer, sizeof buffer, next.ForRead());
    got = next.Wait();
    EXPECT_EQ(got.error, "");
    ASSERT_EQ(got.count, 4u);
    EXPECT_EQ(std::string(buffer, 4), "late");
}

// The peer never reads and 8 MiB cannot fit in the socket buffers, so the write waits until the
// per-operation time-out fails it.
TEST_F(StreamTest, WriteTimeoutFailsTheWriteWithItsDescription) {
    stream->SetWriteTimeout(kShortTimeoutUs, Stream::kTimeoutPerOperation,
                            "Timed out writing response");
    std::string data = Pattern(kLargeWrite);
    Pending write;
    int64_t start = GetMonotonicTime();
    stream->AsyncWrite(data.data(), data.size(), write.ForWrite());
    Outcome got = write.Wait();
    EXPECT_GE(GetMonotonicTime() - start, kShortTimeoutUs);
    EXPECT_EQ(got.error, "Timed out writing response");
    EXPECT_EQ(got.timeoutUs, kShortTimeoutUs);
    EXPECT_FALSE(got.canceled);
    EXPECT_EQ(write.Calls(), 1);
}

// A peer that sends one byte at a time, each well within a per-operation time-out: only a
// deadline ends it. The gaps between bytes are the behaviour under test, so they are real time.
TEST_F(StreamTest, DeadlineBoundsAllReadsTogetherWherePerOperationTimeoutsDoNot) {
    constexpr int kBytes = 8;
    constexpr auto kGap = std::chrono::milliseconds(100);
    // Eight bytes at 100 ms gaps take about 800 ms. A 1 s per-operation limit never trips, because
    // each read waits only about 100 ms, but a 400 ms deadline stops the reads after about four
    // bytes.
    constexpr int64_t kDeadlineUs = 400'000;  // half of what the whole dribble takes
    struct Case {
        const char* name;
        int flags;
        int64_t timeoutUs;
        bool endsByTimeout;
    };
    const Case cases[] = {
        {"per operation", Stream::kTimeoutPerOperation, 1'000'000, false},
        {"deadline", Stream::kTimeoutDeadline, kDeadlineUs, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stream->SetReadTimeout(c.timeoutUs, c.flags, "Client never sent a request.");
        int64_t start = GetMonotonicTime();
        // The thread captures by reference and is joined before the drain, so every byte it sends
        // is queued by then.
        std::thread dribbler([&] {
            for (int i = 0; i < kBytes; ++i) {
                std::this_thread::sleep_for(kGap);
                WriteAll(peer.Get(), "x");
            }
        });
        int received = 0;
        Outcome last;
        while (received < kBytes) {
            char byte;
            Pending read;
            stream->AsyncRead(&byte, 1, read.ForRead());
            last = read.Wait();
            // The loop ends on an error or end of stream, and last keeps that outcome.
            if (!last.error.empty() || last.count == 0)
                break;
            ++received;
        }
        int64_t elapsed = GetMonotonicTime() - start;
        dribbler.join();
        if (c.endsByTimeout) {
            EXPECT_LT(received, kBytes);
            EXPECT_EQ(last.error, "Client never sent a request.");
            EXPECT_EQ(last.timeoutUs, kDeadlineUs) << "the time allowed for the whole read";
            EXPECT_GE(elapsed, kDeadlineUs);
        } else {
            EXPECT_EQ(received, kBytes) << last.error;
        }
        // What the dribbler sent after the deadline is still queued: drain it for the next case.
        std::string rest(static_cast<size_t>(kBytes - received), '\0');
        Pending drain;
        stream->AsyncRead(rest.data(), rest.size(), drain.ForRead());
        EXPECT_EQ(drain.Wait().count, rest.size());
    }
}

// 4096 bytes fit in the socket buffer, so the write completes inside AsyncWrite on the caller's
// thread.
TEST_F(StreamTest, WriteThatFitsCompletesInlineOnTheCallingThread) {
    std::string data = Pattern(4096);
    Pending write;
    stream->AsyncWrite(data.data(), data.size(), write.ForWrite());
    ASSERT_TRUE(write.Done());
    Outcome got = write.Wait();
    EXPECT_EQ(got.error, "");
    EXPECT_EQ(got.thread, std::this_thread::get_id());
    EXPECT_TRUE(ReadExactly(peer.Get(), data.size()) == data);
}

// AsyncWriteMore completes at once but keeps its bytes. A poll with zero wait returning 0 shows
// the peer has nothing to read until the next write sends head and body together.
TEST_F(StreamTest, HeldBytesGoOutWithTheNextWrite) {
    Pending header;
    stream->AsyncWriteMore("head", 4, header.ForWrite());
    ASSERT_TRUE(header.Done());
    EXPECT_EQ(header.Wait().error, "");
    pollfd readable{peer.Get(), POLLIN, 0};
    EXPECT_EQ(::poll(&readable, 1, 0), 0) << "held bytes must not be sent on their own";

    Pending body;
    stream->AsyncWrite("body", 4, body.ForWrite());
    EXPECT_EQ(body.Wait().error, "");
    EXPECT_EQ(ReadExactly(peer.Get(), 8), "headbody");
}

// The 64-byte read returns only the 13 held bytes, because Close sends them and then ends the
// stream.
TEST_F(StreamTest, HeldBytesAreSentAtClose) {
    Pending header;
    stream->AsyncWriteMore("only a header", 13, header.ForWrite());
    EXPECT_EQ(header.Wait().error, "");
    stream->Close();
    EXPECT_EQ(ReadExactly(peer.Get(), 64), "only a header") << "then the end of the stream";
}

// Checked right after the call: 8 MiB cannot fit before the peer reads.
TEST_F(StreamTest, LargeWriteWaitsForThePeerAndArrivesWholeAndInOrder) {
    std::string data = Pattern(kLargeWrite);
    Pending write;
    stream->AsyncWrite(data.data(), data.size(), write.ForWrite());
    ASSERT_FALSE(write.Done()) << "the peer has not read yet, so the write must be waiting";
    std::string received = ReadExactly(peer.Get(), data.size());
    Outcome got = write.Wait();
    EXPECT_EQ(got.error, "");
    ASSERT_EQ(received.size(), data.size());
    EXPECT_TRUE(received == data) << "bytes arrived altered or out of order";
}

// A file on disk for the file-send cases, opened for reading.
class SourceFile {
  public:
    // Writes the bytes through a descriptor that closes when the constructor ends, then opens the
    // file again read-only. Each test uses one fixed name in its directory.
    SourceFile(const TempDir& dir, const std::string& bytes) : path(dir.Entry("source")) {
        UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
        WriteAll(out.Get(), bytes);
        in = UniqueFd(::open(path.c_str(), O_RDONLY));
    }
    int Get() const { return in.Get(); }

  private:
    std::string path;
    UniqueFd in;
};

// The range starts at offset 100 and is 5000 bytes long. The peer gets the 4 held bytes first,
// 5004 in all, and the descriptor's own offset stays at 0.
TEST_F(StreamTest, SendFileSendsTheRangeAfterTheHeldBytesInline) {
    std::string content = Pattern(10000);
    SourceFile file(dir, content);
    Pending header;
    stream->AsyncWriteMore("head", 4, header.ForWrite());
    Pending send;
    stream->AsyncSendFile(file.Get(), 100, 5000, send.ForSendFile());
    ASSERT_TRUE(send.Done()) << "the socket had room: no wait";
    Outcome got = send.Wait();
    EXPECT_EQ(got.error, "");
    EXPECT_EQ(got.count, 5000u);
    EXPECT_EQ(got.thread, std::this_thread::get_id());
    EXPECT_TRUE(ReadExactly(peer.Get(), 5004) == "head" + content.substr(100, 5000));
    EXPECT_EQ(::lseek(file.Get(), 0, SEEK_CUR), 0) << "the file's own position moved";
}

// The reader drains the peer end at the same time, otherwise the sends would stall on full
// buffers. Each call sends what fits, and its count moves the next offset forward.
TEST_F(StreamTest, SendFileOfALargeFileTakesStepsThatAddUpToEveryByte) {
    std::string content = Pattern(kLargeWrite);
    SourceFile file(dir, content);
    std::string received;
    std::thread reader([&] { received = ReadExactly(peer.Get(), content.size()); });
    size_t sent = 0;
    int steps = 0;
    while (sent < content.size()) {
        Pending send;
        stream->AsyncSendFile(file.Get(), static_cast<int64_t>(sent), content.size() - sent,
                              send.ForSendFile());
        Outcome got = send.Wait();
        ASSERT_EQ(got.error, "");
        ASSERT_GT(got.count, 0u);
        sent += got.count;
        ++steps;
    }
    reader.join();
    EXPECT_EQ(sent, content.size());
    EXPECT_GT(steps, 1) << "a socket does not take 8 MiB at once";
    EXPECT_TRUE(received == content) << "bytes arrived altered or out of order";
}

// Offset 100 is the end of a 100-byte file, so the send succeeds with a count of 0.
TEST_F(StreamTest, SendFileReportsTheEndOfTheFileAsZeroBytes) {
    SourceFile file(dir, Pattern(100));
    Pending send;
    stream->AsyncSendFile(file.Get(), 100, 50, send.ForSendFile());
    Outcome got = send.Wait();
    EXPECT_EQ(got.error, "");
    EXPECT_EQ(got.count, 0u);
}

// Each call completes with whatever the socket still took. Once the buffers are full, a call waits
// 50 ms and fails with the write time-out's description.
TEST_F(StreamTest, SendFileToAPeerThatReadsNothingTimesOut) {
    std::string content = Pattern(kLargeWrite);
    SourceFile file(dir, content);
    stream->SetWriteTimeout(kShortTimeoutUs, Stream::kTimeoutPerOperation, "sending content");
    Outcome got;
    size_t sent = 0;
    do {  // fill the socket: the first calls complete with what it took
        Pending send;
        stream->AsyncSendFile(file.Get(), static_cast<int64_t>(sent), content.size() - sent,
                              send.ForSendFile());
        got = send.Wait();
        sent += got.count;
    } while (got.error.empty() && sent < content.size());
    EXPECT_EQ(got.error, "sending content");
    EXPECT_EQ(got.timeoutUs, kShortTimeoutUs);
    EXPECT_LT(sent, content.size());
}

// Bytes sent from a file are still the file's pages until the peer reads them: the wait ends
// only once the peer has read every byte, and not before.
TEST_F(StreamTest, WaitDrainedEndsOnlyOnceThePeerHasReadEveryByte) {
    // With nothing sent, the wait completes inside the call.
    Pending nothingQueued;
    stream->AsyncWaitDrained(nothingQueued.ForWrite());
    ASSERT_TRUE(nothingQueued.Done()) << "nothing sent, nothing to wait for";
    EXPECT_EQ(nothingQueued.Wait().error, "");

    std::string content = Pattern(100000);
    SourceFile file(dir, content);
    Pending send;
    stream->AsyncSendFile(file.Get(), 0, content.size(), send.ForSendFile());
    size_t sent = send.Wait().count;
    // More than one byte is needed so the peer can leave exactly one unread.
    ASSERT_GT(sent, 1u);
    Pending drained;
    stream->AsyncWaitDrained(drained.ForWrite());
    std::string received = ReadExactly(peer.Get(), sent - 1);
    EXPECT_FALSE(drained.Done()) << "one byte is still unread";
    received += ReadExactly(peer.Get(), 1);
    EXPECT_EQ(drained.Wait().error, "");
    EXPECT_TRUE(received == content.substr(0, sent));
}

TEST_F(StreamTest, WaitDrainedForAPeerThatReadsNothingTimesOut) {
    // The bytes are written on the stream's descriptor behind the stream's back and the peer never
    // reads them. The drain wait can only end through the write time-out.
    WriteAll(stream->GetDescriptor(), "unread");
    stream->SetWriteTimeout(kShortTimeoutUs, Stream::kTimeoutPerOperation, "sending content");
    Pending drained;
    stream->AsyncWaitDrained(drained.ForWrite());
    Outcome got = drained.Wait();
    EXPECT_EQ(got.error, "sending content");
    EXPECT_EQ(got.timeoutUs, kShortTimeoutUs);
}

// The write time-out fails only the write. The read started before it keeps waiting and later gets
// the bytes the peer sends.
TEST_F(StreamTest, PendingReadOutlivesTheWriteTimeoutOnTheSameSocket) {
    char buffer[16];
    Pending read;
    stream->AsyncRead(buffer, sizeof buffer, read.ForRead());

    stream->SetWriteTimeout(kShortTimeoutUs, Stream::kTimeoutPerOperation,
                            "Timed out writing response");
    std::string data = Pattern(kLargeWrite);
    Pending write;
    stream->AsyncWrite(data.data(), data.size(), write.ForWrite());
    EXPECT_EQ(write.Wait().error, "Timed out writing response");
    EXPECT_FALSE(read.Done());

    WriteAll(peer.Get(), "ping");
    Outcome got = read.Wait();
    EXPECT_EQ(got.error, "");
    ASSERT_EQ(got.count, 4u);
    EXPECT_EQ(std::string(buffer, 4), "ping");
}

// Close with a read waiting lowers the count by exactly one, and a second Close leaves it
// unchanged.
TEST_F(StreamTest, OpenStreamCountFollowsTheDescriptorUntilItIsReallyClosed) {
    int withStream = Plinth::System::GetOpenStreamCount();
    EXPECT_GE(withStream, 1);
    // With a read waiting, the descriptor is closed after the wait is cancelled, before the
    // read completes.
    char buffer[1];
    Pending read;
    stream->AsyncRead(buffer, sizeof buffer, read.ForRead());
    stream->Close();
    EXPECT_TRUE(read.Wait().canceled);
    EXPECT_EQ(Plinth::System::GetOpenStreamCount(), withStream - 1);
    stream->Close();  // a second Close releases nothing more
    EXPECT_EQ(Plinth::System::GetOpenStreamCount(), withStream - 1);
}

// After Close, the peer reads end of stream, a new read is canceled inside the call, and the first
// read's callback has run exactly once.
TEST_F(StreamTest, CloseCompletesAWaitingReadWithCanceledException) {
    char buffer[16];
    Pending read;
    stream->AsyncRead(buffer, sizeof buffer, read.ForRead());
    stream->Close();
    Outcome got = read.Wait();
    EXPECT_TRUE(got.canceled) << got.error;
    EXPECT_EQ(got.count, 0u);

    // The peer sees the end of the stream, and later operations fail at once.
    EXPECT_EQ(ReadExactly(peer.Get(), 1), "");
    Pending afterClose;
    stream->AsyncRead(buffer, sizeof buffer, afterClose.ForRead());
    ASSERT_TRUE(afterClose.Done());
    EXPECT_TRUE(afterClose.Wait().canceled);
    EXPECT_EQ(read.Calls(), 1);
}

}  // namespace
