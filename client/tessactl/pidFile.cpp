/*
 * Reads a small PID file with raw read calls and turns its content into a positive process id. It
 * throws PidFileDenied for permission errors and std::runtime_error for a missing, unreadable or
 * malformed file.
 */
#include "client/tessactl/pidFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string_view>

#include "client/tessactl/decimal.h"
#include "client/tessactl/fileDescriptor.h"

namespace {

// A PID file holds a decimal id; anything much longer is not one.
constexpr size_t kMaxPidFileSize = 64;

std::runtime_error SystemError(const std::string& what, int error) {
    return std::runtime_error(what + ": " + std::strerror(error));
}

std::string ReadContent(const std::string& path) {
    FileDescriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // errno is tested right after open. A missing file, a denied one and other errors are told
    // apart so that callers can map them to different exit statuses.
    if (file.Get() < 0 && errno == ENOENT) {
        throw std::runtime_error("tessad does not seem to be running: no PID file at " + path);
    }
    if (file.Get() < 0 && (errno == EACCES || errno == EPERM))
        throw PidFileDenied("permission denied: cannot read the PID file " + path);
    if (file.Get() < 0)
        throw SystemError("cannot open PID file " + path, errno);
    // One byte more than the limit is read, so an oversized file still reaches ParsePid and is
    // rejected there; a 65-digit string overflows ParseDecimal.
    std::string content(kMaxPidFileSize + 1, '\0');
    size_t length = 0;
    while (length < content.size()) {
        ssize_t n = read(file.Get(), content.data() + length, content.size() - length);
        // A read interrupted by a signal is retried; a result of zero means end of file.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw SystemError("cannot read PID file " + path, errno);
        if (n == 0)
            break;
        length += static_cast<size_t>(n);
    }
    content.resize(length);
    return content;
}

// Only a positive id is accepted: 0 and negative ids would signal process groups. The service
// writes no newline, but one added by hand is forgiven.
pid_t ParsePid(const std::string& content, const std::string& path) {
    std::string_view digits = content;
    // Only trailing whitespace is trimmed, so "1234\n" parses as 1234 while " 1234" is still
    // rejected.
    while (!digits.empty() && std::isspace(static_cast<unsigned char>(digits.back()))) {
        digits.remove_suffix(1);
    }
    int64_t pid = 0;
    // The upper bound is checked before the cast, so a value too large for pid_t is rejected
    // rather than narrowed.
    if (!ParseDecimal(digits, pid) || pid <= 0 || pid > std::numeric_limits<pid_t>::max()) {
        throw std::runtime_error("PID file " + path + " does not hold a process id: \"" +
                                 content.substr(0, kMaxPidFileSize) + "\"");
    }
    return static_cast<pid_t>(pid);
}

}  // namespace

pid_t ReadPidFile(const std::string& path) {
    return ParsePid(ReadContent(path), path);
}
