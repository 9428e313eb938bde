// The three ways libtessa fetches (into a descriptor, to a function, through a handle driven by
// poll), each reduced to one call that returns the outcome and the content received, so that
// the tests can run one table of cases through all three.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include "client/libtessa/tessa.h"

namespace Tessary::LibtessaTest {

enum class Way { kDescriptor, kFunction, kHandle };

inline const char* WayName(Way way) {
    switch (way) {
        case Way::kDescriptor:
            return "descriptor";
        case Way::kFunction:
            return "function";
        case Way::kHandle:
            return "handle";
    }
    return "?";
}

struct Fetched {
    tessa_result result{};
    std::string content;
};

struct Request {
    Request(std::string socket, std::string resource, std::string grant = "", std::string deny = "",
            int timeoutMs = 30000)
        : socket(std::move(socket)),
          resource(std::move(resource)),
          grant(std::move(grant)),
          deny(std::move(deny)),
          timeoutMs(timeoutMs) {}

    std::string socket;
    std::string resource;
    std::string grant;
    std::string deny;
    int timeoutMs;
};

// Keeps the content, and calls `onContent` (when set) after each chunk, on the fetching thread
// (for the descriptor, on the thread draining the pipe).
struct Collector {
    std::string content;
    std::function<void()> onContent;

    static int Take(const void* data, size_t size, uint64_t /*contentSize*/, void* self) {
        auto& collector = *static_cast<Collector*>(self);
        collector.content.append(static_cast<const char*>(data), size);
        if (collector.onContent)
            collector.onContent();
        return 0;
    }
};

// Drives one handle with poll until its fetch ends.
inline void DriveToEnd(tessa_handle* handle) {
    while (tessa_handle_result(handle, nullptr) == TESSA_IN_PROGRESS) {
        pollfd entry{tessa_handle_fd(handle), tessa_handle_events(handle), 0};
        ::poll(&entry, 1, tessa_handle_timeout(handle));
        tessa_handle_continue(handle);
    }
}

inline Fetched FetchBy(Way way, const Request& request, std::function<void()> onContent = {}) {
    Fetched fetched;
    Collector collector{{}, std::move(onContent)};
    const char* grant = request.grant.c_str();
    const char* deny = request.deny.c_str();
    switch (way) {
        case Way::kDescriptor: {
            int ends[2];
            if (::pipe2(ends, O_CLOEXEC) != 0)
                throw std::runtime_error("pipe2");
            std::thread drain([&collector, readEnd = ends[0]] {
                char buffer[65536];
                ssize_t n;
                while ((n = ::read(readEnd, buffer, sizeof buffer)) > 0)
                    Collector::Take(buffer, static_cast<size_t>(n), 0, &collector);
                ::close(readEnd);
            });
            tessa_fetch_fd(request.socket.c_str(), request.resource.c_str(), grant, deny,
                           request.timeoutMs, ends[1], &fetched.result);
            ::close(ends[1]);
            drain.join();
            break;
        }
        case Way::kFunction:
            tessa_fetch_cb(request.socket.c_str(), request.resource.c_str(), grant, deny,
                           request.timeoutMs, &Collector::Take, &collector, &fetched.result);
            break;
        case Way::kHandle: {
            tessa_handle* handle =
                tessa_start(request.socket.c_str(), request.resource.c_str(), grant, deny,
                            request.timeoutMs, &Collector::Take, &collector);
            if (handle == nullptr)
                throw std::bad_alloc();
            DriveToEnd(handle);
            tessa_handle_result(handle, &fetched.result);
            tessa_handle_free(handle);
            break;
        }
    }
    fetched.content = std::move(collector.content);
    return fetched;
}

}  // namespace Tessary::LibtessaTest
