#include "service/socketActivation.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/plinth/exception.h"

namespace Tessary::SocketActivation {
namespace {

constexpr int kFirstPassedDescriptor = 3;
// More than a manager would ever pass; bounds the work a nonsensical count can cause.
constexpr long long kMostPassedDescriptors = 64;

// Written once by TakeFromEnvironment, before other threads exist.
int passedDescriptor = -1;
std::string passedProblem;

bool ParseNumber(const char* text, long long& value) {
    std::string_view digits(text);
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return !digits.empty() && error == std::errc() && end == digits.data() + digits.size();
}

int SocketOption(int descriptor, int option) {
    int value = -1;
    socklen_t length = sizeof value;
    if (::getsockopt(descriptor, SOL_SOCKET, option, &value, &length) != 0)
        return -1;
    return value;
}

// The path the socket is bound to; empty for an unbound or abstract one.
std::string BoundPath(int descriptor) {
    sockaddr_un address{};
    socklen_t length = sizeof address;
    if (::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        address.sun_family != AF_UNIX || length <= offsetof(sockaddr_un, sun_path)) {
        return {};
    }
    size_t size = length - offsetof(sockaddr_un, sun_path);
    return std::string(address.sun_path, ::strnlen(address.sun_path, size));
}

// Whether the two paths name one file: the manager may bind the socket under another name of
// it than the configured one (/run and /var/run, which is a link to it, are the usual pair).
bool NameSameFile(const std::string& bound, const std::string& path) {
    if (bound == path)
        return true;
    struct stat boundStatus {};
    struct stat pathStatus {};
    return !bound.empty() && ::stat(bound.c_str(), &boundStatus) == 0 &&
           ::stat(path.c_str(), &pathStatus) == 0 && boundStatus.st_dev == pathStatus.st_dev &&
           boundStatus.st_ino == pathStatus.st_ino;
}

// Why the descriptor cannot be served on; empty when it can.
std::string Mismatch(int descriptor, const std::string& path) {
    struct stat status {};
    if (::fstat(descriptor, &status) != 0)
        return std::string("it is not open (") + std::strerror(errno) + ")";
    if (!S_ISSOCK(status.st_mode))
        return "it is not a socket";
    if (SocketOption(descriptor, SO_DOMAIN) != AF_UNIX)
        return "it is not a UNIX-domain socket";
    if (SocketOption(descriptor, SO_TYPE) != SOCK_STREAM)
        return "it is not a stream socket";
    if (SocketOption(descriptor, SO_ACCEPTCONN) != 1)
        return "it is not listening";
    std::string bound = BoundPath(descriptor);
    if (!NameSameFile(bound, path))
        return "it is bound to \"" + bound + "\", which is not the same file";
    return {};
}

}  // namespace

void TakeFromEnvironment() {
    const char* pidText = std::getenv("LISTEN_PID");
    const char* countText = std::getenv("LISTEN_FDS");
    long long pid = 0;
    long long count = 0;
    bool forThisProcess = pidText != nullptr && ParseNumber(pidText, pid) && pid == ::getpid();
    if (forThisProcess) {
        if (countText == nullptr || !ParseNumber(countText, count) || count != 1) {
            passedProblem = std::string("the service manager passed ") +
                            (countText != nullptr ? countText : "no") +
                            " descriptors (LISTEN_FDS); tessad serves on exactly one socket";
        }
        // Whatever was passed stays out of the children the service starts.
        for (long long i = 0; i < count && i < kMostPassedDescriptors; ++i)
            ::fcntl(kFirstPassedDescriptor + static_cast<int>(i), F_SETFD, FD_CLOEXEC);
        if (passedProblem.empty())
            passedDescriptor = kFirstPassedDescriptor;
    }
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
}

int PassedSocket() {
    if (!passedProblem.empty())
        throw Plinth::Exception("Cannot use the passed socket: " + passedProblem);
    return passedDescriptor;
}

void CheckPassedSocket(int descriptor, const std::string& path) {
    std::string mismatch = Mismatch(descriptor, path);
    if (!mismatch.empty()) {
        throw Plinth::Exception("Refusing descriptor " + std::to_string(descriptor) +
                                " passed by the service manager: it must be a listening UNIX "
                                "stream socket on " +
                                path + ", but " + mismatch);
    }
}

}  // namespace Tessary::SocketActivation
