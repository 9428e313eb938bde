// The C face of the client library. Every entry point catches whatever the C++ below it may
// throw and turns it into an outcome, so that no exception crosses into a C caller. The
// library holds no state outside the handles and the calls' own stacks.
#include "client/libtessa/tessa.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>

#include "client/lib/client.h"
#include "client/lib/fetchExchange.h"
#include "client/lib/request.h"
#include "lib/protocol/protocol.h"

namespace {

using Tessary::Client::FetchExchange;
using Tessary::Client::FetchOutcome;
using Tessary::Client::FetchResult;
using Tessary::Client::ResponseHandler;

// Maps a fetch's outcome to the C status. An ErrorResponse is split by the service's error code:
// kErrorNotFound gives TESSA_NOT_FOUND, kErrorAccessDenied gives TESSA_REFUSED, and any other code
// gives TESSA_SERVICE_ERROR.
tessa_status StatusOf(const FetchResult& fetched) {
    switch (fetched.outcome) {
        case FetchOutcome::Success:
            return TESSA_SERVED;
        case FetchOutcome::ErrorResponse:
            if (fetched.header.errorCode == Tessary::Protocol::kErrorNotFound) {
                return TESSA_NOT_FOUND;
            }
            if (fetched.header.errorCode == Tessary::Protocol::kErrorAccessDenied) {
                return TESSA_REFUSED;
            }
            return TESSA_SERVICE_ERROR;
        case FetchOutcome::ClosedWithoutResponse:
            return TESSA_CLOSED_WITHOUT_ANSWER;
        case FetchOutcome::TruncatedContent:
            return TESSA_ENDED_SHORT;
        case FetchOutcome::ProtocolViolation:
            return TESSA_BAD_ANSWER;
        case FetchOutcome::ConnectFailed:
            return TESSA_CONNECT_FAILED;
        case FetchOutcome::IoError:
            return TESSA_IO_ERROR;
        case FetchOutcome::TimedOut:
            return TESSA_TIMED_OUT;
        case FetchOutcome::HandlerStopped:
            return TESSA_STOPPED;
    }
    // Reached only for a value outside the enumerators listed above, which is reported as an
    // answer the library does not understand.
    return TESSA_BAD_ANSWER;
}

void SetMessage(tessa_result& result, const char* message) {
    // Passing the text as a "%s" argument keeps any '%' in a service message literal. snprintf
    // cuts to sizeof message, so a 1500-character message keeps its first 1023 characters plus the
    // terminating NUL.
    std::snprintf(result.message, sizeof result.message, "%s", message);
}

tessa_result Outcome(tessa_status status, const char* message) {
    // Value-initialised so that error_code and content_bytes are 0 for outcomes that never reached
    // the service.
    tessa_result result{};
    result.status = status;
    SetMessage(result, message);
    return result;
}

tessa_result OutcomeOf(const FetchResult& fetched) {
    tessa_result result{};
    result.status = StatusOf(fetched);
    // Content bytes are copied for every outcome, so a short or stopped fetch still reports how
    // much reached the caller.
    result.content_bytes = fetched.contentBytes;
    if (fetched.outcome == FetchOutcome::ErrorResponse) {
        // error_code is set only for an answered error. With an empty service message the text is
        // built from the code, so error 7 gives "the service answered error 7".
        result.error_code = fetched.header.errorCode;
        std::string message =
            fetched.header.errorMessage.empty()
                ? "the service answered error " + std::to_string(fetched.header.errorCode)
                : fetched.header.errorMessage;
        SetMessage(result, message.c_str());
    } else {
        // Success gets the fixed word "served"; every other outcome uses the fetch's own detail
        // text.
        SetMessage(result,
                   fetched.outcome == FetchOutcome::Success ? "served" : fetched.detail.c_str());
    }
    return result;
}

// What the calls report when the C++ below them throws.
tessa_result OutcomeOfException() {
    // Rethrows the exception being handled, so this must be called only from inside a catch block:
    // a bare throw with none active calls std::terminate. length_error comes before std::exception
    // because it derives from it, and the header files it under a request too large.
    try {
        throw;
    } catch (const std::bad_alloc&) {
        return Outcome(TESSA_NO_MEMORY, "out of memory");
    } catch (const std::length_error& error) {
        return Outcome(TESSA_INVALID_REQUEST, error.what());
    } catch (const std::exception& error) {
        return Outcome(TESSA_IO_ERROR, error.what());
    } catch (...) {
        return Outcome(TESSA_IO_ERROR, "unexpected failure");
    }
}

// Copies the outcome out only when the caller gave somewhere to put it, and returns the status in
// both cases.
tessa_status Deliver(const tessa_result& outcome, tessa_result* result) {
    if (result != nullptr) {
        *result = outcome;
    }
    return outcome.status;
}

// The request, or nothing when there is no path to ask for (outcome says so).
std::optional<Tessary::Client::FetchRequest> RequestOf(const char* resource, const char* grantRules,
                                                       const char* denyRules,
                                                       tessa_result& outcome) {
    // A null or empty resource stops here, before anything is connected; no other check of the
    // path's form is made at this point.
    if (resource == nullptr || *resource == '\0') {
        outcome = Outcome(TESSA_INVALID_REQUEST, "no resource path");
        return std::nullopt;
    }
    // Null rule lists become empty strings, which the header defines as "none".
    return Tessary::Client::FetchRequest{resource, grantRules != nullptr ? grantRules : "",
                                         denyRules != nullptr ? denyRules : ""};
}

// Only a null pointer selects the default; an empty string is passed through as the path.
std::string SocketOrDefault(const char* socketPath) {
    return socketPath != nullptr ? socketPath : TESSA_DEFAULT_SOCKET;
}

// Content to a caller's function; with no function, content is discarded. Called on the
// thread that drives the fetch.
class CallbackHandler : public ResponseHandler {
  public:
    // fn may be null. Content is then still counted by the fetch but handed to nobody.
    CallbackHandler(tessa_content_fn fn, void* userData) : fn(fn), userData(userData) {}

    void OnHeader(const Tessary::Client::ResponseHeader& header) override {
        // Remembers the announced size so that each content call can pass it on for progress; it
        // is 0 until a header has arrived.
        contentSize = static_cast<uint64_t>(header.contentSize);
    }
    void OnContent(const char* data, size_t size) override {
        // Zero-length pieces never reach the callback. A non-zero return sets stopped, which the
        // fetch sees through StopReason.
        if (fn != nullptr && size > 0 && fn(data, size, contentSize, userData) != 0) {
            stopped = true;
        }
    }
    std::optional<std::string> StopReason() const override {
        if (!stopped) {
            return std::nullopt;
        }
        return "the content function stopped the fetch";
    }

  private:
    tessa_content_fn fn;
    void* userData;
    uint64_t contentSize = 0;
    // Once set, stopped stays set for the handler's whole life.
    bool stopped = false;
};

// Content to a descriptor, which may be a blocking or non-blocking file, pipe or socket.
// Called on the thread that runs the blocking fetch.
class DescriptorWriter : public ResponseHandler {
  public:
    explicit DescriptorWriter(int fd) : fd(fd) {}

    void OnContent(const char* data, size_t size) override {
        // Loops until the piece is fully written or a write has failed. After a failure, error
        // stays set, so later pieces are dropped at once.
        while (size > 0 && error == 0) {
            ssize_t written = ::write(fd, data, size);
            if (written > 0) {
                data += written;
                size -= static_cast<size_t>(written);
            } else if (written < 0 && errno == EAGAIN) {
                pollfd entry{fd, POLLOUT, 0};
                ::poll(&entry, 1, -1);
            } else if (written < 0 && errno != EINTR) {
                error = errno;
            }
        }
    }
    std::optional<std::string> StopReason() const override {
        if (error == 0) {
            return std::nullopt;
        }
        // Wraps the saved errno in an IoResult only to reuse its Describe text: "writing the
        // content: " followed by the description of that errno.
        return "writing the content: " +
               Tessary::Client::IoResult{Tessary::Client::IoStatus::Error, 0, error}.Describe();
    }

  private:
    int fd;
    int error = 0;
};

// Shared body of both blocking calls. It builds the request, runs the fetch to its end with the
// given handler and converts the result; the catch-all keeps every exception on the C++ side.
tessa_status FetchBlocking(const char* socketPath, const char* resource, const char* grantRules,
                           const char* denyRules, int timeoutMs, ResponseHandler& handler,
                           tessa_result* result) {
    // Filled by RequestOf when it rejects the request, otherwise by the fetch's result or by the
    // caught exception.
    tessa_result outcome{};
    try {
        std::optional<Tessary::Client::FetchRequest> request =
            RequestOf(resource, grantRules, denyRules, outcome);
        if (!request) {
            return Deliver(outcome, result);
        }
        Tessary::Client::FetchOptions options;
        // The same time-out bounds each separate wait (connect, send, each read), not the fetch as
        // a whole.
        options.timeoutMs = timeoutMs;
        FetchResult fetched =
            Tessary::Client::Fetch(SocketOrDefault(socketPath), *request, handler, options);
        outcome = OutcomeOf(fetched);
    } catch (...) {
        outcome = OutcomeOfException();
    }
    return Deliver(outcome, result);
}

}  // namespace

// One fetch and the function its content goes to. A handle that could not start holds only
// its outcome. Used by one thread at a time.
struct tessa_handle {
    tessa_handle(tessa_content_fn fn, void* userData) : handler(fn, userData) {}

    // Declared before exchange, so it is constructed first and destroyed after it; the exchange,
    // which is given this handler, never outlives it.
    CallbackHandler handler;
    std::optional<FetchExchange> exchange;
    // tessa_start and tessa_handle_continue keep this rule: while ended is empty, exchange holds a
    // running fetch. The accessors below dereference it without checking.
    std::optional<tessa_result> ended;  // set when the fetch ended without the exchange's word
};

extern "C" {

tessa_status tessa_fetch_fd(const char* socket_path, const char* resource, const char* grant_rules,
                            const char* deny_rules, int timeout_ms, int fd, tessa_result* result) {
    // The writer lives on this call's stack, which is enough because the blocking fetch ends
    // before the call returns.
    DescriptorWriter writer(fd);
    return FetchBlocking(socket_path, resource, grant_rules, deny_rules, timeout_ms, writer,
                         result);
}

tessa_status tessa_fetch_cb(const char* socket_path, const char* resource, const char* grant_rules,
                            const char* deny_rules, int timeout_ms, tessa_content_fn fn,
                            void* user_data, tessa_result* result) {
    CallbackHandler handler(fn, user_data);
    return FetchBlocking(socket_path, resource, grant_rules, deny_rules, timeout_ms, handler,
                         result);
}

tessa_handle* tessa_start(const char* socket_path, const char* resource, const char* grant_rules,
                          const char* deny_rules, int timeout_ms, tessa_content_fn fn,
                          void* user_data) {
    // nothrow new turns an allocation failure into NULL, the only failure the header reserves for
    // a null return.
    tessa_handle* handle = new (std::nothrow) tessa_handle(fn, user_data);
    if (handle == nullptr) {
        return nullptr;
    }
    try {
        tessa_result outcome{};
        std::optional<Tessary::Client::FetchRequest> request =
            RequestOf(resource, grant_rules, deny_rules, outcome);
        if (request) {
            // Constructing the exchange connects and starts sending. If it throws, exchange stays
            // empty and the catch below records the outcome in ended.
            handle->exchange.emplace(SocketOrDefault(socket_path),
                                     Tessary::Client::EncodeFetchRequest(*request), handle->handler,
                                     timeout_ms);
        } else {
            // A rejected request leaves the handle already ended, so the event loop's first
            // continue returns 0.
            handle->ended = outcome;
        }
    } catch (...) {
        handle->ended = OutcomeOfException();
    }
    return handle;
}

int tessa_handle_fd(const tessa_handle* handle) {
    // Once ended, -1 tells the event loop there is nothing to poll.
    return handle->ended ? -1 : handle->exchange->Descriptor();
}

short tessa_handle_events(const tessa_handle* handle) {
    return handle->ended ? 0 : handle->exchange->Events();
}

int tessa_handle_timeout(const tessa_handle* handle) {
    // A value of 0 after the end lets a polling loop call continue again at once, which then
    // returns 0.
    return handle->ended ? 0 : handle->exchange->WaitMs();
}

int tessa_handle_continue(tessa_handle* handle) {
    // An ended handle ignores further calls, which is what makes extra calls harmless.
    if (handle->ended) {
        return 0;
    }
    try {
        handle->exchange->Continue();
        if (!handle->exchange->Done()) {
            return 1;
        }
        // The exchange's result is captured into ended before the exchange is destroyed below.
        handle->ended = OutcomeOf(handle->exchange->Result());
    } catch (...) {
        handle->ended = OutcomeOfException();
    }
    // The connection goes as soon as the fetch ends, not when the handle is freed.
    handle->exchange.reset();
    return 0;
}

tessa_status tessa_handle_result(const tessa_handle* handle, tessa_result* result) {
    if (!handle->ended) {
        // Before the end, the report carries the content bytes delivered so far, with error_code
        // 0.
        tessa_result progress{};
        progress.status = TESSA_IN_PROGRESS;
        progress.content_bytes = handle->exchange->Result().contentBytes;
        SetMessage(progress, "in progress");
        return Deliver(progress, result);
    }
    return Deliver(*handle->ended, result);
}

void tessa_handle_free(tessa_handle* handle) {
    // delete on a null pointer does nothing. Otherwise a still-running exchange is destroyed along
    // with the handle.
    delete handle;
}

const char* tessa_status_name(tessa_status status) {
    switch (status) {
        case TESSA_IN_PROGRESS:
            return "in-progress";
        case TESSA_SERVED:
            return "served";
        case TESSA_NOT_FOUND:
            return "not-found";
        case TESSA_REFUSED:
            return "refused";
        case TESSA_SERVICE_ERROR:
            return "service-error";
        case TESSA_CONNECT_FAILED:
            return "connect-failed";
        case TESSA_CLOSED_WITHOUT_ANSWER:
            return "closed-without-answer";
        case TESSA_ENDED_SHORT:
            return "ended-short";
        case TESSA_TIMED_OUT:
            return "timed-out";
        case TESSA_BAD_ANSWER:
            return "bad-answer";
        case TESSA_IO_ERROR:
            return "io-error";
        case TESSA_STOPPED:
            return "stopped";
        case TESSA_INVALID_REQUEST:
            return "invalid-request";
        case TESSA_NO_MEMORY:
            return "no-memory";
    }
    // Any value not listed in the switch, such as a status added later, gets this name.
    return "unknown";
}

}  // extern "C"
