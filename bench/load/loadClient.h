// One simulated client: a loop of one-request connections against the server until a deadline
// or a request count, checking every response's byte count (and, when given, its bytes).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/load/latencyHistogram.h"
#include "bench/load/protocol.h"
#include "bench/load/unixSocket.h"

namespace Tessary::Bench {

using Clock = std::chrono::steady_clock;

struct ClientSettings {
    const SocketAddress* address = nullptr;
    std::vector<const Protocol*> protocols;  // one per resource, used in turn
    std::optional<uint64_t> expectedLength;  // required content length, when known
    std::string_view expectedContent;        // compared byte for byte when not empty
    Clock::time_point deadline;              // no request starts after it
    uint64_t maxRequests = 0;                // 0: until the deadline
};

struct ClientStats {
    uint64_t requests = 0;  // complete and correct responses
    uint64_t errors = 0;
    uint64_t contentBytes = 0;  // of the correct responses
    LatencyHistogram latency;   // connect to end of stream, correct responses only
    std::vector<std::string> firstErrors;

    void Merge(const ClientStats& other);
};

class LoadClient {
  public:
    explicit LoadClient(const ClientSettings& settings);

    void Run();
    const ClientStats& Stats() const { return stats; }

  private:
    static constexpr size_t kBufferSize = 256 * 1024;
    static constexpr size_t kErrorsKept = 3;

    bool Exchange(uint64_t& contentBytes);
    bool ReadHead(int fd, ResponseHead& head, size_t& received);
    bool ReadContent(int fd, const ResponseHead& head, size_t received, uint64_t& contentBytes);
    bool CheckContent(const char* data, size_t size, uint64_t offset);
    bool Fail(std::string what);
    bool FailSystem(const char* step);

    ClientSettings settings;
    ClientStats stats;
    std::vector<char> buffer;
};

}  // namespace Tessary::Bench
