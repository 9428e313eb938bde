#include "client/lib/client.h"

namespace Tessary::Client {
namespace {

FetchResult Stopped(const IoResult& io, FetchOutcome otherwise, const std::string& during) {
    FetchResult result;
    result.outcome = io.status == IoStatus::TimedOut ? FetchOutcome::TimedOut : otherwise;
    result.detail = during + ": " + io.Describe();
    return result;
}

}  // namespace

FetchResult Fetch(const std::string& socketPath, const FetchRequest& request,
                  ResponseHandler& handler, const FetchOptions& options) {
    std::string encoded = EncodeFetchRequest(request);
    UnixStream stream;
    IoResult io = UnixStream::Connect(socketPath, options.timeoutMs, stream);
    if (io.status != IoStatus::Ok) {
        return Stopped(io, FetchOutcome::ConnectFailed, "connecting to " + socketPath);
    }
    io = stream.SendAll(encoded, options.timeoutMs);
    // A service that closed before taking the whole request has still ended the exchange in its
    // own way, which the response reader reports (normally as closed without a response).
    if (io.status == IoStatus::TimedOut || io.status == IoStatus::Error) {
        return Stopped(io, FetchOutcome::IoError, "sending the request");
    }
    return ResponseReader(stream, handler, options.timeoutMs).Read();
}

}  // namespace Tessary::Client
