/*
 * Drives the shared parser from a blocking stream: each read asks only for what the parser wants,
 * and every ReadSome outcome goes to Feed, EndOfStream or Stopped until the parser is done.
 */
#include "client/lib/responseReader.h"

#include <string>

namespace Tessary::Client {

FetchResult ResponseReader::Read() {
    std::string buffer(kChunkSize, '\0');
    while (!parser.Done()) {
        IoResult io = stream.ReadSome(buffer.data(), parser.Wanted(buffer.size()), timeoutMs);
        if (io.status == IoStatus::Ok) {
            parser.Feed(std::string_view(buffer.data(), io.bytes));
        } else if (io.status == IoStatus::EndOfStream) {
            parser.EndOfStream(io);
        } else {
            parser.Stopped(io);
        }
    }
    return std::move(parser.Result());
}

}  // namespace Tessary::Client
