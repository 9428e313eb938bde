// The access log: one line per request, apart from the diagnostic log, saying when it ended,
// who asked (the peer's pid and uid from the socket), how it ended, the content bytes sent,
// the time from accept to the end, and the path as the client sent it (escaped, last on the
// line so that nothing in it can shift the fields before it). Off until Open names a file.
// Any thread may call any of these; Open is called once, at start-up, before requests come.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "service/status/statistics.h"

namespace Tessary::AccessLog {

struct Peer {
    pid_t pid = 0;
    uid_t uid = 0;
};

struct Entry {
    std::chrono::system_clock::time_point end;
    std::optional<Peer> peer;  // none when the socket cannot say
    Statistics::Outcome outcome = Statistics::Outcome::kDropped;
    uint64_t bytes = 0;
    std::chrono::microseconds duration{0};
    std::string_view path;  // empty: the request never named one
};

// "2026-12-13T16:50:01.123456Z pid=1234 uid=0 outcome=served_from_cache bytes=19
// duration=0.000085 path=/a/x" and a newline.
std::string FormatLine(const Entry& entry);

// Starts writing to `path`; an empty path leaves the log off. Throws Plinth::Exception when
// the file cannot be opened.
void Open(const std::string& path);
bool IsOn();
void Write(const Entry& entry);
// Returns once every line written so far is in the file.
void Flush();

}  // namespace Tessary::AccessLog
