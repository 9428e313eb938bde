// The RPC library against real UNIX sockets, with the poll loop on its own thread: loading VM
// configurations, the access-state call and its acknowledgement, and every way a VM can fail
// to answer, each ending in exactly one event.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/poll/poll.h"
#include "platform/tamber/tamber.h"
#include "platform/tamber/tamberWire.h"
#include "platform/tamber/vmEndpoint.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Used by RecordingOp::Wait and by Drain; Wait returns nullopt on reaching it, which every caller
// turns into a failed assertion instead of a hang.
constexpr auto kEventBound = 10s;  // only reached when something is broken

// Records every event; the final one (result or invalid state) wakes the waiter.
class RecordingOp : public TamberCpp::TamberOp {
  public:
    // One final event; invalidState tells which fields carry data: code and text for a result,
    // state for an invalid state, the rest keeping their -1 or empty defaults.
    struct Final {
        bool invalidState = false;
        int code = -1;
        std::string text;
        int state = -1;
    };

    void OnResult(const TamberCpp::TamberResult& result) override {
        std::lock_guard guard(mutex);
        // Appended rather than replaced, so that a second final event for the same call shows up
        // in FinalCount, which the tests require to stay 1.
        finals.push_back({false, result.GetCode(), result.GetEnglishErrorString(), -1});
        changed.notify_all();
    }
    // Only recorded: a progress event never notifies, so Wait cannot end on one.
    void OnProgress(uint64_t done, uint64_t total) override {
        std::lock_guard guard(mutex);
        progress.emplace_back(done, total);
    }
    void OnInvalidState(int state) override {
        std::lock_guard guard(mutex);
        finals.push_back({true, -1, "", state});
        changed.notify_all();
    }

    // The final event, once it has come.
    std::optional<Final> Wait() {
        // The predicate form also returns at once for an event that arrived before Wait was
        // called; on success it gives the first final event even if more followed.
        std::unique_lock guard(mutex);
        if (!changed.wait_for(guard, kEventBound, [&] { return !finals.empty(); }))
            return std::nullopt;
        return finals.front();
    }
    // Read after Drain, when any second final event queued on the loop would already have been
    // delivered.
    size_t FinalCount() {
        std::lock_guard guard(mutex);
        return finals.size();
    }
    std::vector<std::pair<uint64_t, uint64_t>> Progress() {
        std::lock_guard guard(mutex);
        return progress;
    }

  private:
    // Guards both vectors, since the callbacks run on the loop thread while the test thread reads.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Final> finals;
    std::vector<std::pair<uint64_t, uint64_t>> progress;
};

std::shared_ptr<RecordingOp> NewOp() {
    return std::make_shared<RecordingOp>();
}

class TamberTest : public testing::Test {
  protected:
    void SetUp() override {
        PollOptions options;
        // The poll module is initialized before the loop thread starts calling into it.
        ASSERT_EQ(Poll_InitDefaultEx(&options), 0);
        // Poll_Loop is called again and again, so stopLoop is checked each time a call returns;
        // TearDown's join therefore waits for at most the call that is running.
        loopThread = std::thread([this] {
            while (!stopLoop.load())
                Poll_Loop(0, nullptr, 20'000);
        });
        std::string pattern = (fs::temp_directory_path() / "tamber-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }

    void TearDown() override {
        // Order matters: the loop thread is stopped and joined before Poll_Exit, so the module is
        // not torn down while a Poll_Loop call is still using it.
        stopLoop = true;
        loopThread.join();
        Poll_Exit();
        fs::remove_all(dir);
    }

    // Everything queued on the loop before now has been delivered once this returns.
    void Drain() {
        std::promise<void> reached;
        // The callback runs on the loop thread and fulfils the promise; the assertion fails the
        // test if that does not happen within kEventBound.
        Poll_CB_RTime([](void* p) { static_cast<std::promise<void>*>(p)->set_value(); }, &reached,
                      0, false, nullptr);
        ASSERT_EQ(reached.get_future().wait_for(kEventBound), std::future_status::ready);
    }

    std::string WriteConfig(const std::string& text) {
        // Each call overwrites the same vm.cfg, so only the latest client's configuration is on
        // disk; configPath keeps its path for Connect.
        std::string path = (dir / "vm.cfg").string();
        std::ofstream(path) << text;
        return path;
    }

    // A client for a VM whose configuration names socketPath.
    std::shared_ptr<TamberOnline> Client(const std::string& socketPath,
                                         const TamberLimits* limits = nullptr) {
        // The value is quoted because the loader accepts only key = "value" lines, as the
        // malformed load case shows.
        configPath = WriteConfig("controlSocket = \"" + socketPath + "\"\n");
        auto offline = TamberCpp::MakePtr(TamberOffline_Alloc());
        auto op = NewOp();
        // requireSocket is false, so the socket need not exist yet; this lets CallsInTheWrongState
        // build a client for a missing socket and see the connect itself fail.
        TamberCpp::OfflineFromCfg(offline, op, configPath, false, false, nullptr, nullptr, nullptr);
        std::optional<RecordingOp::Final> loaded = op->Wait();
        // A failed load is only recorded; the online handle made from it is then null, as the load
        // test shows, and callers assert on that.
        EXPECT_TRUE(loaded && loaded->code == kTamberOk) << (loaded ? loaded->text : "no event");
        return TamberCpp::MakePtr(TamberOnline_InitNewEx(limits, offline.get(), 0));
    }

    std::optional<RecordingOp::Final> Connect(TamberOnline* client) {
        auto op = NewOp();
        // Passes configPath, so Connect must follow the Client call that wrote the configuration
        // for this client.
        TamberOnline_ConnectOnlineLocal(client, TamberCpp::TamberOp::ResultCbWrapper,
                                        op->MakeData(), configPath.c_str());
        return op->Wait();
    }

    std::shared_ptr<RecordingOp> StartNotify(TamberOnline* client, uint8_t accessible) {
        auto op = NewOp();
        // The prepared name is what the result text starts with, as checked by the prefix test on
        // each failing answer.
        op->Prepare("TamberOnlineRPC_ToolsNotifyTessaryAccessState");
        TamberOnlineRPC_ToolsNotifyTessaryAccessState(client, TamberCpp::TamberOp::ResultCbWrapper,
                                                      op->MakeData(), accessible);
        return op;
    }

    std::string SocketPath(const char* name) { return (dir / name).string(); }

    fs::path dir;
    std::string configPath;
    std::atomic<bool> stopLoop{false};
    std::thread loopThread;
};

struct LoadCase {
    const char* name;
    const char* config;  // nullptr: no file at all
    bool strictKeys;
    bool requireSocket;
    const char* socketOverride;
    const char* baseDirectory;
    // For example "@/ctl.sock" becomes the test directory followed by "/ctl.sock", the directory
    // the configuration file is in.
    const char* expectSocket;  // relative to the test directory; nullptr when the load fails
    const char* expectError;
};

TEST_F(TamberTest, LoadsTheControlSocketFromTheConfiguration) {
    const LoadCase cases[] = {
        {"absolute", "controlSocket = \"/run/vm/ctl.sock\"\nmemory = \"4096\"\n", false, false,
         nullptr, nullptr, "/run/vm/ctl.sock", nullptr},
        {"relative to the file", "controlSocket = \"ctl.sock\"\n", false, false, nullptr, nullptr,
         "@/ctl.sock", nullptr},
        {"relative to a base", "controlSocket = \"ctl.sock\"\n", false, false, nullptr, "/base",
         "/base/ctl.sock", nullptr},
        {"override", "memory = \"1\"\n", false, false, "/other.sock", nullptr, "/other.sock",
         nullptr},
        {"no file", nullptr, false, false, nullptr, nullptr, nullptr, "No such file or directory"},
        {"no socket key", "memory = \"4096\"\n", false, false, nullptr, nullptr, nullptr,
         "names no controlSocket"},
        {"malformed", "controlSocket = /x\n", false, false, nullptr, nullptr, nullptr,
         "line 1 is not key = \"value\""},
        {"strict keys", "controlSocket = \"/x\"\nmemory = \"1\"\n", true, false, nullptr, nullptr,
         nullptr, "unknown key memory"},
        {"socket must exist", "controlSocket = \"/nonexistent/x.sock\"\n", false, true, nullptr,
         nullptr, nullptr, "Control socket /nonexistent/x.sock"},
    };
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = (dir / "case.cfg").string();
        // Removed before each case, so a case with no config really finds no file rather than the
        // previous case's.
        fs::remove(path);
        if (c.config != nullptr)
            std::ofstream(path) << c.config;
        auto offline = TamberCpp::MakePtr(TamberOffline_Alloc());
        auto op = NewOp();
        op->Prepare("LoadFromConfig");
        TamberCpp::OfflineFromCfg(offline, op, path, c.strictKeys, c.requireSocket,
                                  c.socketOverride, nullptr, c.baseDirectory);
        std::optional<RecordingOp::Final> result = op->Wait();
        ASSERT_TRUE(result);
        if (c.expectSocket != nullptr) {
            EXPECT_EQ(result->code, kTamberOk) << result->text;
            std::string expected = c.expectSocket;
            if (expected.front() == '@')
                expected = dir.string() + expected.substr(1);
            EXPECT_EQ(TamberOffline_GetSocketPath(offline.get()), expected);
            // A successful load reports exactly one progress event whose done count is the
            // configuration's length in bytes; for the override case, memory = "1" with its
            // newline is 13 bytes.
            ASSERT_EQ(op->Progress().size(), 1u);
            EXPECT_EQ(op->Progress()[0].first, std::strlen(c.config));
            // A handle that loaded gives a non-null online client.
            EXPECT_TRUE(TamberCpp::MakePtr(TamberOnline_InitNewEx(nullptr, offline.get(), 0)));
        } else {
            EXPECT_EQ(result->code, kTamberConfigError);
            // rfind at position 0 only matches at the start, so this checks that the text begins
            // with the prepared name.
            EXPECT_EQ(result->text.rfind("LoadFromConfig: ", 0), 0u) << result->text;
            EXPECT_NE(result->text.find(c.expectError), std::string::npos) << result->text;
            EXPECT_EQ(TamberOnline_InitNewEx(nullptr, offline.get(), 0), nullptr)
                << "a client from a handle that never loaded";
        }
    }
}

TEST_F(TamberTest, NotifiesAndIsAcknowledgedOverOneConnection) {
    Tamber::VmEndpoint endpoint(SocketPath("vm.sock"));
    std::vector<bool> received;
    std::thread vm([&] {
        // The callback records each notification in the order it arrives and answers 0, the code
        // that the client reports as success.
        endpoint.ServeOne(10'000, 10'000, [&](bool accessible) {
            received.push_back(accessible);
            return uint8_t{0};
        });
    });
    auto client = Client(endpoint.Path());
    ASSERT_TRUE(client);
    std::optional<RecordingOp::Final> connected = Connect(client.get());
    ASSERT_TRUE(connected);
    EXPECT_EQ(connected->code, kTamberOk) << connected->text;
    // Two calls over the same connection, so the second shows the connection still usable after an
    // acknowledged call.
    for (uint8_t state : {1, 0}) {
        auto op = StartNotify(client.get(), state);
        std::optional<RecordingOp::Final> result = op->Wait();
        ASSERT_TRUE(result);
        EXPECT_EQ(result->code, kTamberOk) << result->text;
        // Drain after the result lets a second final event for this call be delivered before it is
        // counted.
        Drain();
        EXPECT_EQ(op->FinalCount(), 1u);
    }
    TamberOnline_Disconnect(client.get());
    vm.join();  // the VM sees the close
    // Read only after join, once the VM thread has stopped appending.
    EXPECT_EQ(received, (std::vector<bool>{true, false}));
}

// A VM that accepts, reads the request, then does what its script says.
struct PeerCase {
    const char* name;
    std::function<void(int fd, uint32_t requestId)> answer;
    int expectCode;
    const char* expectText;
    int stateAfter;  // TamberState: can the client call again, or must it disconnect
};

// An Acknowledge frame for request id whose one-byte payload holds code; 0 is the answer of a VM
// that accepts the call, any other value is a refusal.
std::string Ack(uint32_t id, uint8_t code) {
    return Tamber::Wire::Encode(
        {Tamber::Wire::FrameType::Acknowledge, id, std::string(1, static_cast<char>(code))});
}

void Send(int fd, const std::string& bytes) {
    // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE; the
    // whole buffer must go in a single call.
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
}

// Failures to bind or listen are recorded with EXPECT and the descriptor is returned regardless;
// callers close it themselves.
int ListenOn(const std::string& path, int backlog) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd, backlog), 0);
    return fd;
}

TEST_F(TamberTest, EveryFailingAnswerEndsTheCallOnceWithItsReason) {
    const PeerCase cases[] = {
        {"refuses", [](int fd, uint32_t id) { Send(fd, Ack(id, 7)); }, kTamberRefused,
         "refused the call (code 7)", kTamberStateConnected},
        {"closes", [](int, uint32_t) {}, kTamberPeerClosed, "closed the connection",
         kTamberStateBroken},
        {"wrong request id", [](int fd, uint32_t id) { Send(fd, Ack(id + 1, 0)); },
         kTamberProtocolError, "Unexpected frame", kTamberStateBroken},
        {"oversized length", [](int fd, uint32_t) { Send(fd, std::string("\xff\xff\xff\xff", 4)); },
         kTamberProtocolError, "Malformed frame", kTamberStateBroken},
        {"request instead of answer",
         [](int fd, uint32_t id) {
             Send(fd, Tamber::Wire::Encode(
                          {Tamber::Wire::FrameType::NotifyAccessState, id, std::string(1, '\1')}));
         },
         kTamberProtocolError, "Unexpected frame", kTamberStateBroken},
        {"answer cut short", [](int fd, uint32_t id) { Send(fd, Ack(id, 0).substr(0, 6)); },
         kTamberPeerClosed, "closed the connection", kTamberStateBroken},
    };
    for (const PeerCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = SocketPath("peer.sock");
        // A socket file left by the previous case would make bind fail.
        fs::remove(path);
        int listener = ListenOn(path, 4);
        // Captures by reference; c and listener stay alive because the thread is joined below
        // before either goes out of scope.
        std::thread peer([&] {
            int fd = ::accept(listener, nullptr, nullptr);
            Tamber::Wire::FrameDecoder decoder;
            Tamber::Wire::Frame request{};
            char buffer[64];
            // Reads until the decoder yields a complete frame, so the answer can use the id of the
            // real request; a recv that returns 0 or less fails the peer.
            while (decoder.Next(request) != Tamber::Wire::FrameDecoder::Status::Frame) {
                ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
                ASSERT_GT(count, 0);
                decoder.Feed(std::string_view(buffer, static_cast<size_t>(count)));
            }
            c.answer(fd, request.requestId);
            ::close(fd);
        });
        auto client = Client(path);
        ASSERT_TRUE(Connect(client.get()));
        auto op = StartNotify(client.get(), 1);
        std::optional<RecordingOp::Final> result = op->Wait();
        // Joined before listener is closed, so the accept cannot lose its listener.
        peer.join();
        ::close(listener);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->code, c.expectCode) << result->text;
        EXPECT_NE(result->text.find(c.expectText), std::string::npos) << result->text;
        EXPECT_EQ(result->text.rfind("TamberOnlineRPC_ToolsNotifyTessaryAccessState: ", 0), 0u);
        // Drain lets a second final event for this call arrive before the count is checked.
        Drain();
        EXPECT_EQ(op->FinalCount(), 1u);

        // A connection left in doubt refuses further calls until it is disconnected.
        auto next = StartNotify(client.get(), 0);
        std::optional<RecordingOp::Final> after = next->Wait();
        ASSERT_TRUE(after);
        if (c.stateAfter == kTamberStateBroken) {
            EXPECT_TRUE(after->invalidState);
            EXPECT_EQ(after->state, kTamberStateBroken);
        } else {
            EXPECT_FALSE(after->invalidState) << "the connection stays usable after a refusal";
        }
    }
}

TEST_F(TamberTest, TimeLimitsEndSilentAndBlockedVms) {
    // Both limits are 200'000, and the expected texts below give 200 ms for the unanswered call
    // and for the connect.
    TamberLimits limits{200'000, 200'000};

    // Accepted by the kernel (the listener's queue) but never answered.
    std::string silentPath = SocketPath("silent.sock");
    // Never accepted: the kernel completes connects into the listener's queue, so Connect succeeds
    // and only the call then goes unanswered.
    int silent = ListenOn(silentPath, 4);
    auto client = Client(silentPath, &limits);
    std::optional<RecordingOp::Final> connected = Connect(client.get());
    ASSERT_TRUE(connected);
    EXPECT_EQ(connected->code, kTamberOk);
    auto start = std::chrono::steady_clock::now();
    auto op = StartNotify(client.get(), 1);
    std::optional<RecordingOp::Final> result = op->Wait();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->code, kTamberTimedOut);
    EXPECT_NE(result->text.find("No answer from " + silentPath + " within 200 ms"),
              std::string::npos)
        << result->text;
    // At least the limit has passed, so the timeout is not reported early.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);

    // A listener whose queue is full: connecting is retried until the connect limit.
    std::string fullPath = SocketPath("full.sock");
    // Backlog 0 leaves the queue as small as the kernel allows; nonblocking connects fill it until
    // one fails with EAGAIN, and 64 bounds the loop.
    int full = ListenOn(fullPath, 0);
    std::vector<int> fillers;
    for (int i = 0; i < 64; ++i) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, fullPath.c_str());
        int connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        // Every descriptor is kept open until the end, so the queue stays full while the client
        // tries.
        fillers.push_back(fd);
        if (connected != 0 && errno == EAGAIN)
            break;
    }
    auto blocked = Client(fullPath, &limits);
    // The client's connect cannot be queued, so it is retried until the connect limit and ends
    // with a timeout rather than a connect failure.
    std::optional<RecordingOp::Final> refused = Connect(blocked.get());
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, kTamberTimedOut);
    EXPECT_NE(refused->text.find("no connection within 200 ms"), std::string::npos)
        << refused->text;
    for (int fd : fillers)
        ::close(fd);
    ::close(full);
    ::close(silent);
}

TEST_F(TamberTest, CallsInTheWrongStateAndDisconnectsEndInOneEvent) {
    std::string missing = SocketPath("missing.sock");
    auto client = Client(missing);
    // Called before any connect: the call is refused with an invalid-state event naming the
    // disconnected state.
    auto early = StartNotify(client.get(), 1);
    std::optional<RecordingOp::Final> invalid = early->Wait();
    ASSERT_TRUE(invalid);
    EXPECT_TRUE(invalid->invalidState);
    EXPECT_EQ(invalid->state, kTamberStateDisconnected);

    // The socket file does not exist, so the connect fails with the system's error text rather
    // than timing out.
    std::optional<RecordingOp::Final> failed = Connect(client.get());
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->code, kTamberConnectFailed);
    EXPECT_NE(failed->text.find("Cannot connect to " + missing + ": No such file or directory"),
              std::string::npos)
        << failed->text;

    // Connected to a VM that never answers: a second connect is refused, and a disconnect
    // during the call ends it with its own result, once.
    std::string silentPath = SocketPath("silent.sock");
    int silent = ListenOn(silentPath, 4);
    auto quiet = Client(silentPath);
    ASSERT_TRUE(Connect(quiet.get()));
    // A second connect while connected is refused with an invalid-state event naming the connected
    // state.
    std::optional<RecordingOp::Final> again = Connect(quiet.get());
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->invalidState);
    EXPECT_EQ(again->state, kTamberStateConnected);
    auto pending = StartNotify(quiet.get(), 1);
    // Disconnected while the call is still waiting for its answer, which ends the call with
    // kTamberDisconnected.
    TamberOnline_Disconnect(quiet.get());
    std::optional<RecordingOp::Final> ended = pending->Wait();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->code, kTamberDisconnected);
    EXPECT_NE(ended->text.find("Disconnected while ToolsNotifyTessaryAccessState"),
              std::string::npos);

    // Freeing the client with a call outstanding ends that call too.
    ASSERT_TRUE(Connect(quiet.get()));
    auto orphan = StartNotify(quiet.get(), 0);
    // Drops the last reference, which frees the client while orphan's call is outstanding.
    quiet.reset();
    std::optional<RecordingOp::Final> freed = orphan->Wait();
    ASSERT_TRUE(freed);
    EXPECT_EQ(freed->code, kTamberDisconnected);
    // Drain lets any late second event from the disconnect or the free arrive before both counts
    // are checked.
    Drain();
    EXPECT_EQ(pending->FinalCount(), 1u);
    EXPECT_EQ(orphan->FinalCount(), 1u);
    ::close(silent);
}

}  // namespace
