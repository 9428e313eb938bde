// tessa_bareserver: the ceiling for a server that answers in the service's protocol and copies
// its content with plain read()/write() of 4096 bytes, as the service does. It serves one file
// to every request: accept, read the request, write a fixed response DataMap, copy the file,
// close. A few threads block in accept() on the one socket, so concurrent clients run in
// parallel without a thread per connection.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "bench/load/unixSocket.h"
#include "lib/dataMap/dataMapHolder.h"
#include "lib/protocol/protocol.h"

namespace {

using namespace Tessary::Bench;
using namespace Tessary::Protocol;

constexpr size_t kChunkSize = 4096;

std::string EncodeSuccessHead(int64_t contentSize) {
    DataMapHolder map;
    char* buffer = nullptr;
    uint32_t length = 0;
    if (map.SetInt64(kFieldErrorCode, kErrorNone) != DmSuccess ||
        map.SetInt64(kFieldContentSize, contentSize) != DmSuccess ||
        map.Serialize(buffer, length) != DmSuccess) {
        throw std::runtime_error("cannot encode the response DataMap");
    }
    std::unique_ptr<char, decltype(&std::free)> owned(buffer, &std::free);
    return std::string(buffer, length);
}

bool ReadRequest(int fd) {
    char lengthWord[kFrameLengthSize];
    char payload[kMaxRequestLength];
    if (!ReadExactly(fd, lengthWord, sizeof lengthWord)) {
        return false;
    }
    uint32_t length = ReadBigEndian32(lengthWord);
    return IsAcceptedRequestLength(length) && ReadExactly(fd, payload, length);
}

void CopyFile(const char* path, int client) {
    FileDescriptor file(::open(path, O_RDONLY | O_CLOEXEC));
    char chunk[kChunkSize];
    ssize_t count;
    while (file.IsOpen() && (count = ReadSome(file.Get(), chunk, sizeof chunk)) > 0 &&
           WriteAll(client, chunk, static_cast<size_t>(count))) {
    }
}

void Serve(int listener, const std::string& head, const std::string& path) {
    for (;;) {
        FileDescriptor client(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
        if (client.IsOpen() && ReadRequest(client.Get()) &&
            WriteAll(client.Get(), head.data(), head.size())) {
            CopyFile(path.c_str(), client.Get());
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"tessa_bareserver: bare 4096-byte copy server speaking the tessad protocol"};
    std::string socketPath;
    std::string filePath;
    unsigned threads = 4;
    app.add_option("--socket", socketPath, "UNIX socket to listen on")->required();
    app.add_option("--file", filePath, "the file served to every request")
        ->required()
        ->check(CLI::ExistingFile);
    app.add_option("--threads", threads, "threads blocking in accept")->check(CLI::Range(1u, 64u));
    CLI11_PARSE(app, argc, argv);
    try {
        struct stat status {};
        if (::stat(filePath.c_str(), &status) != 0) {
            throw std::system_error(errno, std::generic_category(), filePath);
        }
        std::string head = EncodeSuccessHead(status.st_size);
        FileDescriptor listener = ListenUnix(SocketAddress(socketPath), SOMAXCONN);
        std::vector<std::jthread> workers;
        for (unsigned i = 0; i < threads; ++i) {
            workers.emplace_back(Serve, listener.Get(), std::cref(head), std::cref(filePath));
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "tessa_bareserver: %s\n", error.what());
        return 1;
    }
}
