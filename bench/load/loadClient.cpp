/*
 * Run repeats Exchange, and each Exchange opens a new connection and writes the request of a
 * protocol chosen in turn by the number of attempts so far. It reads until the head is complete
 * and then reads content until end of stream, checking its length and, when given, its bytes. A
 * single 256 KiB buffer is reused: head reads append to it, and content reads overwrite it from
 * the start. Fail keeps the first three messages and always returns false, so a step can end with
 * return Fail(...). Run counts the error when Exchange returns false.
 */
#include "bench/load/loadClient.h"

#include <cerrno>
#include <cstring>

namespace Tessary::Bench {

void ClientStats::Merge(const ClientStats& other) {
    requests += other.requests;
    errors += other.errors;
    contentBytes += other.contentBytes;
    latency.Merge(other.latency);
    // Messages are concatenated, so a merged total can hold up to three per client.
    firstErrors.insert(firstErrors.end(), other.firstErrors.begin(), other.firstErrors.end());
}

LoadClient::LoadClient(const ClientSettings& settings) : settings(settings), buffer(kBufferSize) {}

void LoadClient::Run() {
    // maxRequests counts failed attempts as well. The deadline is only checked before a request
    // starts, so the last exchange may end after it.
    while (Clock::now() < settings.deadline &&
           (settings.maxRequests == 0 || stats.requests + stats.errors < settings.maxRequests)) {
        // Latency is measured from before the connect.
        Clock::time_point start = Clock::now();
        uint64_t contentBytes = 0;
        if (Exchange(contentBytes)) {
            auto elapsed =
                std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
            stats.latency.Record(static_cast<uint64_t>(elapsed.count()));
            stats.contentBytes += contentBytes;
            ++stats.requests;
        } else {
            ++stats.errors;
        }
    }
}

bool LoadClient::Exchange(uint64_t& contentBytes) {
    FileDescriptor socket = ConnectUnix(*settings.address);
    if (!socket.IsOpen()) {
        return FailSystem("connect");
    }
    // With two resources, attempts 0, 2, 4 use the first one and attempts 1, 3, 5 use the second.
    const Protocol& protocol =
        *settings.protocols[(stats.requests + stats.errors) % settings.protocols.size()];
    std::string_view request = protocol.Request();
    if (!WriteAll(socket.Get(), request.data(), request.size())) {
        return FailSystem("write request");
    }
    ResponseHead head;
    size_t received = 0;
    return ReadHead(socket.Get(), head, received) &&
           ReadContent(socket.Get(), head, received, contentBytes);
}

bool LoadClient::ReadHead(int fd, ResponseHead& head, size_t& received) {
    std::string error;
    for (;;) {
        ssize_t count = ReadSome(fd, buffer.data() + received, buffer.size() - received);
        if (count < 0) {
            return FailSystem("read response head");
        }
        if (count == 0) {
            return Fail("connection closed after " + std::to_string(received) +
                        " bytes, inside the response head");
        }
        received += static_cast<size_t>(count);
        // The first protocol parses every head, even when another one sent the request.
        switch (settings.protocols.front()->ParseHead({buffer.data(), received}, head, error)) {
            case HeadStatus::Complete:
                return true;
            case HeadStatus::Invalid:
                return Fail(error);
            case HeadStatus::NeedMore:
                // If the buffer is full and still holds no complete head, the next read would have
                // no room.
                if (received == buffer.size()) {
                    return Fail("response head larger than the read buffer");
                }
                break;
        }
    }
}

bool LoadClient::ReadContent(int fd, const ResponseHead& head, size_t received,
                             uint64_t& contentBytes) {
    // A wrong announced length fails before any content is read.
    if (settings.expectedLength && head.contentLength != *settings.expectedLength) {
        return Fail("content length " + std::to_string(head.contentLength) + ", expected " +
                    std::to_string(*settings.expectedLength));
    }
    // Bytes that arrived with the head are already content; there may be none.
    size_t offset = head.headLength;
    size_t count = received - head.headLength;
    for (;;) {
        // contentBytes has not yet counted this chunk, so it is the chunk's offset within the
        // content.
        if (count > 0 && !CheckContent(buffer.data() + offset, count, contentBytes)) {
            return false;
        }
        contentBytes += count;
        // Checked after every chunk, so an overlong stream fails as soon as it passes the length;
        // for example, 12 bytes when 10 were announced.
        if (contentBytes > head.contentLength) {
            return Fail("more than the announced " + std::to_string(head.contentLength) +
                        " content bytes");
        }
        ssize_t result = ReadSome(fd, buffer.data(), buffer.size());
        if (result < 0) {
            return FailSystem("read content");
        }
        if (result == 0) {
            // Content ends only when the server closes the stream; receiving exactly the announced
            // length is not enough.
            break;
        }
        offset = 0;
        count = static_cast<size_t>(result);
    }
    if (contentBytes != head.contentLength) {
        return Fail("end of stream after " + std::to_string(contentBytes) + " of " +
                    std::to_string(head.contentLength) + " content bytes");
    }
    return true;
}

bool LoadClient::CheckContent(const char* data, size_t size, uint64_t offset) {
    if (settings.expectedContent.empty()) {
        return true;
    }
    // A response longer than the expected file also fails here, before memcmp could read past it.
    if (offset + size > settings.expectedContent.size() ||
        std::memcmp(data, settings.expectedContent.data() + offset, size) != 0) {
        return Fail("content differs from the file within bytes " + std::to_string(offset) + ".." +
                    std::to_string(offset + size));
    }
    return true;
}

bool LoadClient::Fail(std::string what) {
    // Messages past the first three are dropped, but Run still counts each failure.
    if (stats.firstErrors.size() < kErrorsKept) {
        stats.firstErrors.push_back(std::move(what));
    }
    return false;
}

bool LoadClient::FailSystem(const char* step) {
    // errno is read right after the failing call and before anything else can change it.
    return Fail(std::string(step) + ": " + std::strerror(errno));
}

}  // namespace Tessary::Bench
