// The kinds of connection the soak opens against the service, and what each must end in. Every
// case is one connection, closed by the soak before the case returns, so that nothing the soak
// holds keeps a descriptor busy in the service once the run is over.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "client/lib/unixStream.h"

namespace Tessary::Soak {

enum class CaseKind {
    Valid,         // a good request; the answer is checked byte for byte and timed
    Dribble,       // a good request sent a few bytes at a time; checked like Valid
    Denied,        // a good request that the deny rules refuse: error 1, at once
    Missing,       // a resource that does not exist: no answer while the soak waits briefly
    BitFlip,       // a request with a few bits flipped anywhere, length word included
    Truncated,     // a request cut short, then the sending side shut down
    BadLength,     // a length word that is shorter or longer than the request behind it
    ZeroLength,    // a length word of 0
    HugeLength,    // a length word above the largest request, up to 2^32 - 1
    RandomFields,  // well-framed maps of random ids, types and values
    BadCommand,    // a command other than fetch
    DotPath,       // paths that climb or loop with "..", "." or are relative
    NulPath,       // a NUL byte inside the path
    ControlPath,   // control and non-ASCII bytes inside a path that is otherwise allowed
    PartialSend,   // part of a request, then a full close
    EarlyClose,    // a close right after connecting, or right after the request
    Held,          // a connection that sends nothing or part of a request, kept open a while
    kCount,
};

const char* KindName(CaseKind kind);

// How the connection ended from the soak's side.
enum class Ending {
    Answered,  // the service sent bytes
    Closed,    // the service closed without sending anything
    LeftOpen,  // still open when the soak closed it
};

enum class Failure {
    None,
    WrongBytes,  // a wrong answer, or an answer where none may come
    Slow,        // a good request that took longer than the limit
    Unexpected,  // a refusal left open, a held connection closed, a failed connect
};

struct CaseResult {
    CaseKind kind = CaseKind::Valid;
    Ending ending = Ending::Closed;
    Failure failure = Failure::None;
    std::string detail;  // what went wrong
    double seconds = 0;  // for good requests: from the last request byte to the end of stream
};

// The files a good request may ask for: repository-relative path and content. A directory's
// path with a trailing "/" stands for its metadata file.
struct Resource {
    std::string path;
    std::string content;
};

// Every regular file under root, and every directory that has a metadata.json.
std::vector<Resource> LoadRepository(const std::string& root);

class CaseRunner {
  public:
    static constexpr double kGoodRequestLimitSeconds = 2.0;

    CaseRunner(std::string socketPath, const std::vector<Resource>& resources, uint64_t runNumber);

    CaseResult Run(CaseKind kind);
    // Any kind but Valid, each with its own weight.
    CaseKind PickKind();

  private:
    using Stream = Client::UnixStream;

    CaseResult RunValid(bool dribble);
    CaseResult RunDenied();
    CaseResult RunMissing();
    CaseResult RunBitFlip();
    CaseResult RunTruncated();
    CaseResult RunBadLength();
    CaseResult RunLengthWord(CaseKind kind);
    CaseResult RunRandomFields();
    CaseResult RunBadCommand();
    CaseResult RunPath(CaseKind kind);
    CaseResult RunPartialSend();
    CaseResult RunEarlyClose();
    CaseResult RunHeld();

    // Connects, sends and, when asked, shuts the sending side down. False (with the result
    // filled in) when the connection could not be made.
    bool Open(Stream& stream, CaseResult& result);
    void Send(Stream& stream, const std::string& bytes);
    // The service must close without a byte, and soon.
    void ExpectRefused(Stream& stream, const std::string& sent, CaseResult& result);
    // The service must send nothing while the soak waits; it may close.
    void ExpectNoAnswer(Stream& stream, int windowMs, const std::string& sent, CaseResult& result);
    // Whatever the service does is acceptable; only how it ended is counted.
    void Observe(Stream& stream, int windowMs, CaseResult& result);
    std::string DescribeAnswer(const std::string& bytes, const std::string& sent);

    const Resource& PickResource();
    std::string GoodRequest();
    std::string RequestFor(const std::string& path, int64_t command);
    size_t Below(size_t bound);
    int Between(int low, int high);

    std::string socketPath;
    const std::vector<Resource>& resources;
    std::mt19937_64 rng;
};

}  // namespace Tessary::Soak
