/*
 * Runs single soak cases against the service over its UNIX socket: good fetches whose bytes are
 * compared with a repository loaded into memory, requests that must be refused, and malformed or
 * misbehaving connections. Every random choice a CaseRunner makes (kind, resource, mutation,
 * pause, window) comes from one generator seeded with the run number. Each case opens its own
 * stream, sends, then watches what comes back within a window. The ending is recorded as answered,
 * closed or left open, and a failure with a detail is set when the service answered, closed or
 * stayed open where it must not.
 */
#include "bench/soak/soakCases.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "client/lib/request.h"
#include "client/lib/responseReader.h"
#include "lib/dataMap/dataMapHolder.h"
#include "lib/protocol/protocol.h"

namespace Tessary::Soak {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Bounds on connecting and on each send, so that a stuck socket ends the case instead of the soak.
constexpr int kConnectTimeoutMs = 5000;
constexpr int kSendTimeoutMs = 5000;
// A good request's answer, and the close after a refusal, come at once; these bounds only keep
// a hung case from hanging the soak.
constexpr int kAnswerTimeoutMs = 10000;
constexpr int kRefusalTimeoutMs = 10000;
// A directory that holds this file is loaded as a resource whose path ends in '/' and whose
// content is this file.
constexpr const char* kMetadataFile = "metadata.json";

// Weights of the kinds that PickKind chooses from (Valid comes on a schedule of its own).
constexpr std::array<std::pair<CaseKind, double>, 16> kWeights = {{
    {CaseKind::Dribble, 2},
    {CaseKind::Denied, 2},
    {CaseKind::Missing, 3},
    {CaseKind::BitFlip, 6},
    {CaseKind::Truncated, 3},
    {CaseKind::BadLength, 3},
    {CaseKind::ZeroLength, 1},
    {CaseKind::HugeLength, 2},
    {CaseKind::RandomFields, 5},
    {CaseKind::BadCommand, 2},
    {CaseKind::DotPath, 2},
    {CaseKind::NulPath, 2},
    {CaseKind::ControlPath, 2},
    {CaseKind::PartialSend, 3},
    {CaseKind::EarlyClose, 3},
    {CaseKind::Held, 2},
}};

// Reads the whole file as binary bytes; a file that cannot be opened throws rather than yielding
// an empty resource.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path.string());
    }
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Two lowercase digits per byte for the first limit bytes, with "..." when more follow: the bytes
// "AB" give "4142".
std::string Hex(std::string_view bytes, size_t limit = 16) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < std::min(bytes.size(), limit); ++i) {
        auto byte = static_cast<unsigned char>(bytes[i]);
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0xf];
    }
    return bytes.size() > limit ? text + "..." : text;
}

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The bytes start with the frame's length word, which RunRandomFields and RunBadLength overwrite
// in place; the buffer Serialize allocated is copied out and freed here.
std::string Serialize(const DataMapHolder& map) {
    char* buffer = nullptr;
    uint32_t length = 0;
    if (map.Serialize(buffer, length) != DmSuccess) {
        throw std::runtime_error("cannot serialize a soak request");
    }
    std::string bytes(buffer, length);
    std::free(buffer);
    return bytes;
}

// Sets a string field from arbitrary bytes, the empty string included (which the service's
// parser must refuse).
void SetBytes(DataMapHolder& map, uint32_t id, const std::string& bytes) {
    // At least one byte is allocated so an empty string still has a buffer to hand over; the copy
    // is freed here only when SetString fails.
    char* copy = static_cast<char*>(std::malloc(std::max<size_t>(bytes.size(), 1)));
    std::memcpy(copy, bytes.data(), bytes.size());
    if (map.SetString(id, copy, static_cast<int32_t>(bytes.size())) != DmSuccess) {
        std::free(copy);
    }
}

// Gathers every content byte the response reader hands over, so RunValid can compare the whole
// file at the end.
class Collector : public Client::ResponseHandler {
  public:
    void OnContent(const char* data, size_t size) override { content.append(data, size); }
    std::string content;
};

struct Watched {
    std::string bytes;
    bool closed = false;  // end of stream or reset, as opposed to the window running out
};

// Reads until the service closes or windowMs has passed.
Watched Watch(Client::UnixStream& stream, int windowMs) {
    // The deadline is fixed once, so many small reads still end within windowMs in total.
    Watched watched;
    auto deadline = Clock::now() + std::chrono::milliseconds(windowMs);
    char buffer[16384];
    for (;;) {
        // Rounded up so that a fraction of a millisecond left still gets one read: 0.3 ms gives 1;
        // nothing left means the window ran out, with closed still false.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            return watched;
        }
        Client::IoResult io = stream.ReadSome(buffer, sizeof buffer, static_cast<int>(left));
        if (io.status == Client::IoStatus::Ok) {
            watched.bytes.append(buffer, io.bytes);
        } else {
            // Any status other than a time-out, such as end of stream, a reset or another error,
            // counts as the service closing.
            watched.closed = io.status != Client::IoStatus::TimedOut;
            return watched;
        }
    }
}

// Any byte received counts as an answer, even when a close followed it.
Ending EndingOf(const Watched& watched) {
    return !watched.bytes.empty() ? Ending::Answered
           : watched.closed       ? Ending::Closed
                                  : Ending::LeftOpen;
}

void Fail(CaseResult& result, Failure failure, std::string detail) {
    result.failure = failure;
    result.detail = std::move(detail);
}

}  // namespace

// Names are indexed by the enum's value, so their order must follow CaseKind; the static_assert
// catches a kind added without a name.
const char* KindName(CaseKind kind) {
    static constexpr const char* kNames[] = {
        "valid",      "dribble",      "denied",       "missing",       "bit-flip",    "truncated",
        "bad-length", "zero-length",  "huge-length",  "random-fields", "bad-command", "dot-path",
        "nul-path",   "control-path", "partial-send", "early-close",   "held",
    };
    static_assert(std::size(kNames) == static_cast<size_t>(CaseKind::kCount));
    return kNames[static_cast<size_t>(kind)];
}

// Each regular file becomes a resource at its path below root with a leading '/'. The list is
// sorted because the directory walk's order is unspecified, and PickResource chooses by index. An
// empty repository throws.
std::vector<Resource> LoadRepository(const std::string& root) {
    std::vector<Resource> resources;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        // Appended rather than "/" + ...: GCC 12 at -O3 sees a memcpy that could overlap in the
        // inlined insert and warns (-Wrestrict) about what cannot happen.
        std::string relative = "/";
        relative += fs::relative(entry.path(), root).generic_string();
        if (entry.is_regular_file()) {
            resources.push_back({relative, ReadFile(entry.path())});
        } else if (entry.is_directory() && fs::is_regular_file(entry.path() / kMetadataFile)) {
            resources.push_back({relative + "/", ReadFile(entry.path() / kMetadataFile)});
        }
    }
    if (resources.empty()) {
        throw std::runtime_error("no files in the repository " + root);
    }
    std::sort(resources.begin(), resources.end(),
              [](const Resource& a, const Resource& b) { return a.path < b.path; });
    return resources;
}

CaseRunner::CaseRunner(std::string socketPath, const std::vector<Resource>& resources,
                       uint64_t runNumber)
    : socketPath(std::move(socketPath)), resources(resources), rng(runNumber) {}

// The distribution is rebuilt from the weights at each call; a kind's chance is its weight over
// the total of 43, so BitFlip comes about 6 times in 43. Valid is never drawn here.
CaseKind CaseRunner::PickKind() {
    std::array<double, kWeights.size()> weights;
    std::transform(kWeights.begin(), kWeights.end(), weights.begin(),
                   [](const auto& weight) { return weight.second; });
    std::discrete_distribution<size_t> pick(weights.begin(), weights.end());
    return kWeights[pick(rng)].first;
}

CaseResult CaseRunner::Run(CaseKind kind) {
    CaseResult result;
    switch (kind) {
        case CaseKind::Valid:
            result = RunValid(false);
            break;
        case CaseKind::Dribble:
            result = RunValid(true);
            break;
        case CaseKind::Denied:
            result = RunDenied();
            break;
        case CaseKind::Missing:
            result = RunMissing();
            break;
        case CaseKind::BitFlip:
            result = RunBitFlip();
            break;
        case CaseKind::Truncated:
            result = RunTruncated();
            break;
        case CaseKind::BadLength:
            result = RunBadLength();
            break;
        case CaseKind::ZeroLength:
        case CaseKind::HugeLength:
            result = RunLengthWord(kind);
            break;
        case CaseKind::RandomFields:
            result = RunRandomFields();
            break;
        case CaseKind::BadCommand:
            result = RunBadCommand();
            break;
        case CaseKind::DotPath:
        case CaseKind::NulPath:
        case CaseKind::ControlPath:
            result = RunPath(kind);
            break;
        case CaseKind::PartialSend:
            result = RunPartialSend();
            break;
        case CaseKind::EarlyClose:
            result = RunEarlyClose();
            break;
        case CaseKind::Held:
            result = RunHeld();
            break;
        // kCount runs nothing; the result keeps its defaults.
        case CaseKind::kCount:
            break;
    }
    // Set after the switch so that every case's result carries its kind, whatever the branch
    // returned.
    result.kind = kind;
    return result;
}

// ---- Good requests

CaseResult CaseRunner::RunValid(bool dribble) {
    CaseResult result;
    const Resource& resource = PickResource();
    std::string request = Client::EncodeFetchRequest({resource.path, {}, {}});
    Stream stream;
    if (!Open(stream, result)) {
        return result;
    }
    if (dribble) {
        // Sends the request in pieces of 1 to 3 bytes with a 1 to 25 ms pause after each, so a
        // 60-byte request takes 20 to 60 sends and the service must gather it across many reads.
        for (size_t at = 0; at < request.size();) {
            size_t piece = std::min<size_t>(Between(1, 3), request.size() - at);
            Send(stream, request.substr(at, piece));
            at += piece;
            std::this_thread::sleep_for(std::chrono::milliseconds(Between(1, 25)));
        }
    } else {
        Send(stream, request);
    }
    // Timing starts after the last byte, so the dribble's own pauses do not count against the
    // limit.
    auto sent = Clock::now();
    Collector collector;
    Client::FetchResult fetched =
        Client::ResponseReader(stream, collector, kAnswerTimeoutMs).Read();
    result.seconds = SecondsSince(sent);
    // Marked answered whatever the outcome; a wrong or missing answer shows in the failure
    // instead.
    result.ending = Ending::Answered;
    if (fetched.outcome != Client::FetchOutcome::Success) {
        Fail(result, Failure::WrongBytes,
             resource.path + ": " + Client::OutcomeName(fetched.outcome) + " " + fetched.detail +
                 " (error " + std::to_string(fetched.header.errorCode) + ")");
    } else if (collector.content != resource.content) {
        // mismatch gives the first differing offset; when one content is a prefix of the other,
        // that offset is the shorter one's length.
        auto mismatch = std::mismatch(collector.content.begin(), collector.content.end(),
                                      resource.content.begin(), resource.content.end());
        Fail(result, Failure::WrongBytes,
             resource.path + ": content differs from byte " +
                 std::to_string(mismatch.first - collector.content.begin()) + " (got " +
                 std::to_string(collector.content.size()) + " bytes, file has " +
                 std::to_string(resource.content.size()) + ")");
    } else if (result.seconds > kGoodRequestLimitSeconds) {
        Fail(result, Failure::Slow,
             resource.path + ": answered in " + std::to_string(result.seconds) + " s");
    }
    return result;
}

CaseResult CaseRunner::RunDenied() {
    CaseResult result;
    const Resource& resource = PickResource();
    Stream stream;
    if (!Open(stream, result)) {
        return result;
    }
    Send(stream, Client::EncodeFetchRequest({resource.path, {}, ".*"}));
    auto sent = Clock::now();
    Collector collector;
    Client::FetchResult fetched =
        Client::ResponseReader(stream, collector, kAnswerTimeoutMs).Read();
    result.seconds = SecondsSince(sent);
    result.ending = Ending::Answered;
    // The deny rule ".*" matches every path, so the only right reply is an access-denied error
    // with contentSize -1.
    if (fetched.outcome != Client::FetchOutcome::ErrorResponse ||
        fetched.header.errorCode != Protocol::kErrorAccessDenied ||
        fetched.header.contentSize != -1) {
        Fail(result, Failure::WrongBytes,
             resource.path + " with deny rule \".*\": " + Client::OutcomeName(fetched.outcome) +
                 ", error " + std::to_string(fetched.header.errorCode) + " " + fetched.detail);
    } else if (result.seconds > kGoodRequestLimitSeconds) {
        Fail(result, Failure::Slow, "refusal by the rules took " + std::to_string(result.seconds));
    }
    return result;
}

// The service answers a missing resource only after its long delay; the soak closes first, which
// is what frees the connection in the service.
CaseResult CaseRunner::RunMissing() {
    CaseResult result;
    const Resource& resource = PickResource();
    // Keeps the resource's directory up to and including its last '/', so the request differs from
    // a real one only in its file name.
    std::string directory = resource.path.substr(0, resource.path.rfind('/') + 1);
    Stream stream;
    if (Open(stream, result)) {
        std::string request = RequestFor(
            directory + "no-such-file-" + std::to_string(Below(1000000)), Protocol::kCommandFetch);
        Send(stream, request);
        // Only an answer inside the 50 to 400 ms window fails; silence and a close both pass.
        ExpectNoAnswer(stream, Between(50, 400), request, result);
    }
    return result;
}

// ---- Mutated and random requests

CaseResult CaseRunner::RunBitFlip() {
    CaseResult result;
    std::string request = GoodRequest();
    // One to four flips, each of one random bit in one random byte, the length word included; two
    // flips of the same bit cancel.
    for (int flips = Between(1, 4); flips > 0; --flips) {
        request[Below(request.size())] ^= static_cast<char>(1 << Below(8));
    }
    Stream stream;
    if (Open(stream, result)) {
        Send(stream, request);
        // No failure is set: a flipped request may still be valid or may be refused, so only the
        // ending is recorded.
        Observe(stream, 300, result);
    }
    return result;
}

CaseResult CaseRunner::RunTruncated() {
    CaseResult result;
    std::string request = GoodRequest();
    Stream stream;
    if (Open(stream, result)) {
        // Below gives 0 to size - 1, so at least one byte is always missing, and the whole request
        // may be.
        std::string sent = request.substr(0, Below(request.size()));
        Send(stream, sent);
        ::shutdown(stream.Descriptor(), SHUT_WR);
        ExpectRefused(stream, sent, result);
    }
    return result;
}

// Without rule fields the request is the command then the path, so any shorter length cuts the
// path off or leaves it out: the service must refuse. A longer one waits for bytes that never
// come.
CaseResult CaseRunner::RunBadLength() {
    CaseResult result;
    std::string request = RequestFor(PickResource().path, Protocol::kCommandFetch);
    auto payload = static_cast<uint32_t>(request.size() - Protocol::kFrameLengthSize);
    bool shorter = Below(2) == 0;
    // With a payload of 40 bytes a shorter word is 1 to 39, a longer one 41 up to the largest
    // request length.
    uint32_t length =
        shorter ? static_cast<uint32_t>(Between(1, static_cast<int>(payload) - 1))
                : payload + static_cast<uint32_t>(Between(
                                1, static_cast<int>(Protocol::kMaxRequestLength - payload)));
    Protocol::WriteBigEndian32(length, request.data());
    Stream stream;
    if (Open(stream, result)) {
        Send(stream, request);
        // Only the longer word gets end of stream: the service is still waiting for bytes, and the
        // close is what it must refuse. The shorter word must be refused from the bytes alone.
        if (!shorter) {
            ::shutdown(stream.Descriptor(), SHUT_WR);
        }
        ExpectRefused(stream, request, result);
    }
    return result;
}

// A length word of zero, or above the largest request, with a good request or more behind it.
CaseResult CaseRunner::RunLengthWord(CaseKind kind) {
    CaseResult result;
    std::string request = GoodRequest();
    static constexpr uint32_t kHugeLengths[] = {
        Protocol::kMaxRequestLength + 1, 4096, 65536, 0x7fffffff, 0x80000000, 0xffffffff};
    uint32_t length = 0;
    if (kind == CaseKind::HugeLength) {
        // Half the time one of the fixed values, else any length drawn above the largest request;
        // ZeroLength keeps 0.
        length = Below(2) == 0 ? kHugeLengths[Below(std::size(kHugeLengths))]
                               : std::uniform_int_distribution<uint32_t>(
                                     Protocol::kMaxRequestLength + 1, 0xffffffff)(rng);
    }
    Protocol::WriteBigEndian32(length, request.data());
    Stream stream;
    if (Open(stream, result)) {
        // Up to 8191 junk bytes follow, so the service has more to read behind the bad word.
        Send(stream, request + std::string(Below(8192), 'x'));
        ExpectRefused(stream, request, result);
    }
    return result;
}

CaseResult CaseRunner::RunRandomFields() {
    CaseResult result;
    static constexpr uint32_t kIds[] = {
        Protocol::kFieldCommand,
        Protocol::kFieldResource,
        Protocol::kFieldGrantRules,
        Protocol::kFieldDenyRules,
        Protocol::kFieldErrorMessage,
        0,
        0xffffffff,
    };
    DataMapHolder map;
    for (int fields = Between(1, 6); fields > 0; --fields) {
        // One time in three a fully random id, else a known field id, 0 or all ones.
        uint32_t id = Below(3) == 0 ? static_cast<uint32_t>(rng()) : kIds[Below(std::size(kIds))];
        if (Below(2) == 0) {
            // Half the values are the fetch command, so the map can pass the command check and
            // reach the other fields.
            int64_t value = Below(2) == 0 ? Protocol::kCommandFetch : static_cast<int64_t>(rng());
            map.SetInt64(id, value);
        } else {
            std::string bytes(Below(64), '\0');
            std::generate(bytes.begin(), bytes.end(), [&] { return static_cast<char>(rng()); });
            if (Below(2) == 0) {
                // A leading '/' half the time makes the bytes look more like a path.
                bytes.insert(0, "/");
            }
            SetBytes(map, id, bytes);
        }
    }
    std::string request = Serialize(map);
    if (Below(3) == 0) {
        // A field the map cannot hold: an unknown type, or a list whose count overruns.
        std::string field(12 + Below(16), '\0');
        std::generate(field.begin(), field.end(), [&] { return static_cast<char>(rng()); });
        static constexpr uint32_t kTypes[] = {0, 3, 4, 5, 0x80000000, 0xffffffff};
        // The appended 12 to 27 random bytes start with a type word from the list; the frame
        // length is then rewritten to cover them.
        Protocol::WriteBigEndian32(kTypes[Below(std::size(kTypes))], field.data());
        request += field;
        Protocol::WriteBigEndian32(
            static_cast<uint32_t>(request.size() - Protocol::kFrameLengthSize), request.data());
    }
    Stream stream;
    if (Open(stream, result)) {
        Send(stream, request);
        Observe(stream, 300, result);
    }
    return result;
}

CaseResult CaseRunner::RunBadCommand() {
    CaseResult result;
    static constexpr int64_t kCommands[] = {0, 2, -1, 0x100000000, int64_t{0x7fffffff} << 32 | 2};
    int64_t command =
        Below(2) == 0 ? kCommands[Below(std::size(kCommands))] : static_cast<int64_t>(rng());
    // Flipping bit 1 changes the low 32 bits, so no command sent shares its low word with the
    // fetch command.
    if (static_cast<uint32_t>(command) == Protocol::kCommandFetch) {
        command ^= 2;
    }
    Stream stream;
    if (Open(stream, result)) {
        std::string request = RequestFor(PickResource().path, command);
        Send(stream, request);
        ExpectRefused(stream, request, result);
    }
    return result;
}

CaseResult CaseRunner::RunPath(CaseKind kind) {
    CaseResult result;
    std::string path = PickResource().path;
    size_t lastSlash = path.rfind('/');
    if (kind == CaseKind::DotPath) {
        // Each form holds a "." or ".." segment or lacks the leading '/', and each must be
        // refused.
        const std::string forms[] = {
            "/.." + path,
            path.substr(0, lastSlash) + "/./" + path.substr(lastSlash + 1),
            path.substr(0, lastSlash) + "/../.." + path.substr(0, lastSlash) + "/x",
            path.substr(0, lastSlash) + "/..",
            path.substr(0, lastSlash) + "/.",
            path.substr(1),
            "/../../../../etc/passwd",
        };
        path = forms[Below(std::size(forms))];
    } else if (kind == CaseKind::NulPath) {
        // The NUL may land anywhere, at the very end included.
        path.insert(Below(path.size() + 1), 1, '\0');
    } else {
        // Bytes that are neither NUL nor '/' nor '.', in the file name: still an allowed path.
        for (int count = Between(1, 4); count > 0; --count) {
            int byte = Below(2) == 0 ? Between(1, 31) : Between(127, 255);
            // The position stays after the last '/' as the path grows, up to its end, so only the
            // file name changes.
            path.insert(lastSlash + 1 + Below(path.size() - lastSlash), 1, static_cast<char>(byte));
        }
        // A path that still ends with the metadata file's name is answered with that file.
        if (path.ends_with(kMetadataFile)) {
            path += '\x01';
        }
    }
    Stream stream;
    if (Open(stream, result)) {
        std::string request = RequestFor(path, Protocol::kCommandFetch);
        Send(stream, request);
        // A control-byte path is allowed but names no resource, so like a missing one it expects
        // only no early answer; dot and NUL paths must be refused.
        if (kind == CaseKind::ControlPath) {
            ExpectNoAnswer(stream, Between(50, 400), request, result);
        } else {
            ExpectRefused(stream, request, result);
        }
    }
    return result;
}

// ---- Connections that misbehave

CaseResult CaseRunner::RunPartialSend() {
    CaseResult result;
    std::string request = GoodRequest();
    Stream stream;
    if (Open(stream, result)) {
        Send(stream, request.substr(0, Below(request.size())));
        // Nothing is read back; the case ends with the connection left open.
        result.ending = Ending::LeftOpen;
    }
    return result;
}

CaseResult CaseRunner::RunEarlyClose() {
    CaseResult result;
    Stream stream;
    if (Open(stream, result)) {
        // Half the time a whole good request is sent and then abandoned unread.
        if (Below(2) == 0) {
            Send(stream, GoodRequest());
        }
        result.ending = Ending::LeftOpen;
    }
    return result;
}

CaseResult CaseRunner::RunHeld() {
    CaseResult result;
    std::string request = GoodRequest();
    Stream stream;
    if (!Open(stream, result)) {
        return result;
    }
    Send(stream, request.substr(0, Below(request.size())));
    // The service must neither answer nor close within 500 to 5000 ms: a close at 2 s in a 3000 ms
    // window fails.
    int windowMs = Between(500, 5000);
    Watched watched = Watch(stream, windowMs);
    result.ending = EndingOf(watched);
    if (!watched.bytes.empty()) {
        Fail(result, Failure::WrongBytes,
             "answered an incomplete request with " + Hex(watched.bytes));
    } else if (watched.closed) {
        Fail(result, Failure::Unexpected,
             "closed a connection held for less than " + std::to_string(windowMs) + " ms");
    }
    return result;
}

// ---- Helpers

bool CaseRunner::Open(Stream& stream, CaseResult& result) {
    Client::IoResult io = Stream::Connect(socketPath, kConnectTimeoutMs, stream);
    if (io.status != Client::IoStatus::Ok) {
        // A failed connect ends the case here as Unexpected, before anything is sent.
        Fail(result, Failure::Unexpected, "connect: " + io.Describe());
        return false;
    }
    return true;
}

// A service that has already refused may close while the soak is still sending; what it does
// then is what the case checks, so a failed send is not a failure of its own.
void CaseRunner::Send(Stream& stream, const std::string& bytes) {
    stream.SendAll(bytes, kSendTimeoutMs);
}

// An answer where none may come: its size, its first bytes, the request that got it and, when it
// is a success header
// followed by content, which resource that content belongs to, which tells an answer that went to
// the wrong connection from one made up for this request.
std::string CaseRunner::DescribeAnswer(const std::string& bytes, const std::string& sent) {
    std::string text =
        std::to_string(bytes.size()) + " bytes " + Hex(bytes, 48) + " to request " + Hex(sent, 96);
    if (bytes.size() < Protocol::kFrameLengthSize) {
        return text;
    }
    // Content starts after the length word and the map it counts; an answer that ends within its
    // head has no content to match.
    size_t contentStart = Protocol::kFrameLengthSize + Protocol::ReadBigEndian32(bytes.data());
    if (contentStart >= bytes.size()) {
        return text;
    }
    std::string_view content = std::string_view(bytes).substr(contentStart);
    for (const Resource& resource : resources) {
        // Every resource whose content starts with these bytes is named, so a short content may
        // point at several.
        if (resource.content.size() >= content.size() && resource.content.starts_with(content)) {
            text += "; content is the start of " + resource.path;
        }
    }
    return text;
}

void CaseRunner::ExpectRefused(Stream& stream, const std::string& sent, CaseResult& result) {
    // Refusal means a close with no byte sent within the window; bytes fail as WrongBytes, a
    // connection still open as Unexpected.
    Watched watched = Watch(stream, kRefusalTimeoutMs);
    result.ending = EndingOf(watched);
    if (!watched.bytes.empty()) {
        Fail(result, Failure::WrongBytes,
             "answered a request that must be refused: " + DescribeAnswer(watched.bytes, sent));
    } else if (!watched.closed) {
        Fail(result, Failure::Unexpected,
             "a request that must be refused was still open after " +
                 std::to_string(kRefusalTimeoutMs / 1000) + " s");
    }
}

void CaseRunner::ExpectNoAnswer(Stream& stream, int windowMs, const std::string& sent,
                                CaseResult& result) {
    // Unlike ExpectRefused, both silence and a close pass here.
    Watched watched = Watch(stream, windowMs);
    result.ending = EndingOf(watched);
    if (!watched.bytes.empty()) {
        Fail(result, Failure::WrongBytes,
             "answered before the delay a missing resource gets: " +
                 DescribeAnswer(watched.bytes, sent));
    }
}

void CaseRunner::Observe(Stream& stream, int windowMs, CaseResult& result) {
    // Only the ending is recorded; no outcome fails this case.
    result.ending = EndingOf(Watch(stream, windowMs));
}

const Resource& CaseRunner::PickResource() {
    // Uniform over the sorted resources, which LoadRepository never leaves empty.
    return resources[Below(resources.size())];
}

// A good request for an existing resource, sometimes with rules that let it through, so that
// mutations reach the rule fields too.
std::string CaseRunner::GoodRequest() {
    Client::FetchRequest request{PickResource().path, {}, {}};
    // One time in three the request carries a grant rule for all paths and a deny rule that
    // matches only one literal path.
    if (Below(3) == 0) {
        request.grantRules = ".*";
        request.denyRules = "^/never/matches$";
    }
    return Client::EncodeFetchRequest(request);
}

std::string CaseRunner::RequestFor(const std::string& path, int64_t command) {
    DataMapHolder map;
    // Only the command and the path, no rule fields; the path goes through SetBytes so empty paths
    // and NUL bytes reach the map intact.
    map.SetInt64(Protocol::kFieldCommand, command);
    SetBytes(map, Protocol::kFieldResource, path);
    return Serialize(map);
}

size_t CaseRunner::Below(size_t bound) {
    // Returns 0 for a bound of 0, where bound - 1 would wrap to the largest size_t.
    return bound == 0 ? 0 : std::uniform_int_distribution<size_t>(0, bound - 1)(rng);
}

int CaseRunner::Between(int low, int high) {
    // Both ends are included, so Between(1, 3) gives 1, 2 or 3; low must not exceed high.
    return std::uniform_int_distribution<int>(low, high)(rng);
}

}  // namespace Tessary::Soak
