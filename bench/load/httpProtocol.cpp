/*
 * Builds one fixed HTTP/1.0 GET request for a resource and parses response heads. Parsing waits
 * until the blank line that ends the head, accepts only a 200 status line, and then takes the
 * first header line that parses as a Content-Length, matching the name without regard to case. The
 * reported head length includes that blank line, so the content begins right after it.
 */
#include "bench/load/httpProtocol.h"

#include <strings.h>
#include <charconv>

namespace Tessary::Bench {
namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kContentLength = "content-length:";

bool IsSuccessStatusLine(std::string_view line) {
    // "HTTP/1.1 200 OK" passes, while "HTTP/1.1 2000" fails because the character after the code
    // is '0', not a space.
    return (line.starts_with("HTTP/1.0 200") || line.starts_with("HTTP/1.1 200")) &&
           (line.size() == 12 || line[12] == ' ');
}

bool ParseContentLength(std::string_view line, uint64_t& length) {
    if (line.size() < kContentLength.size() ||
        ::strncasecmp(line.data(), kContentLength.data(), kContentLength.size()) != 0) {
        return false;
    }
    std::string_view value = line.substr(kContentLength.size());
    // Only spaces are skipped; a tab, trailing spaces or any other character after the digits
    // leave bytes unparsed, and the line is rejected.
    while (!value.empty() && value.front() == ' ') {
        value.remove_prefix(1);
    }
    // from_chars accepts no sign, and it reports an error for values that do not fit in 64 bits.
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
    return error == std::errc() && end == value.data() + value.size();
}

}  // namespace

HttpProtocol::HttpProtocol(const std::string& resource)
    : request("GET " + resource + " HTTP/1.0\r\nHost: localhost\r\n\r\n") {}

HeadStatus HttpProtocol::ParseHead(std::string_view received, ResponseHead& head,
                                   std::string& error) const {
    size_t headEnd = received.find(kHeadEnd);
    if (headEnd == std::string_view::npos) {
        return HeadStatus::NeedMore;
    }
    // Keeps the CRLF that ends the last header line so every header line can be found by searching
    // for CRLF. For "HTTP/1.0 200 OK\r\nA: b\r\n\r\n", headEnd is 21, lines holds the first 23
    // bytes, and headLength becomes 25.
    std::string_view lines = received.substr(0, headEnd + kLineEnd.size());
    size_t lineEnd = lines.find(kLineEnd);
    std::string_view statusLine = lines.substr(0, lineEnd);
    if (!IsSuccessStatusLine(statusLine)) {
        error = "HTTP status: " + std::string(statusLine);
        return HeadStatus::Invalid;
    }
    bool haveLength = false;
    // The search stops at the first header that parses; a malformed Content-Length line is
    // skipped, and the next line is tried.
    for (size_t start = lineEnd + kLineEnd.size(); start < lines.size();) {
        size_t end = lines.find(kLineEnd, start);
        haveLength = ParseContentLength(lines.substr(start, end - start), head.contentLength);
        if (haveLength) {
            break;
        }
        start = end + kLineEnd.size();
    }
    if (!haveLength) {
        error = "HTTP response without a valid Content-Length";
        return HeadStatus::Invalid;
    }
    head.headLength = headEnd + kHeadEnd.size();
    return HeadStatus::Complete;
}

}  // namespace Tessary::Bench
