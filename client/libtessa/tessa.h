/* libtessa: fetch resources from a running tessad over its UNIX-domain socket.
 *
 * Every fetch opens its own connection, sends one request and reads one answer. The blocking
 * calls (tessa_fetch_fd, tessa_fetch_cb) return when the answer is complete; the handle calls
 * (tessa_start and the tessa_handle_* family) let an event loop run many fetches on one thread.
 * A missing resource is answered only after a delay the service draws (one to five minutes):
 * pick time-outs with that in mind.
 *
 * The library keeps no global state: calls on different handles, or blocking calls, may run on
 * any number of threads at once; one handle is used by one thread at a time. Nothing is printed,
 * no signal is raised (SIGPIPE included) and no descriptor outlives the fetch that opened it.
 */
#ifndef TESSA_H
#define TESSA_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Where the installed service listens. Pass NULL as socket_path to use it. */
#define TESSA_DEFAULT_SOCKET "/run/tessad.sock"

/* How a fetch ended. Values never change meaning; new ones may be added at the end. */
typedef enum tessa_status {
    TESSA_IN_PROGRESS = -1,          /* the handle's fetch has not ended yet */
    TESSA_SERVED = 0,                /* the whole content arrived */
    TESSA_NOT_FOUND = 1,             /* the service answered error 2: no such resource */
    TESSA_REFUSED = 2,               /* the service answered error 1: the rules refuse the path */
    TESSA_SERVICE_ERROR = 3,         /* the service answered another error (see error_code) */
    TESSA_CONNECT_FAILED = 4,        /* no connection: no service, no permission, bad path */
    TESSA_CLOSED_WITHOUT_ANSWER = 5, /* the service refused the request (malformed, or failed
                                        on its side) by closing without a byte */
    TESSA_ENDED_SHORT = 6,           /* the connection ended inside the content */
    TESSA_TIMED_OUT = 7,             /* a wait for the service took longer than the time-out */
    TESSA_BAD_ANSWER = 8,            /* the bytes received are not an answer of the protocol */
    TESSA_IO_ERROR = 9,              /* the socket failed (see message) */
    TESSA_STOPPED = 10,              /* the content could not be delivered: writing to the
                                        descriptor failed, or the callback returned non-zero */
    TESSA_INVALID_REQUEST = 11,      /* nothing sent: no resource path, or a request too large */
    TESSA_NO_MEMORY = 12             /* nothing sent: memory ran out */
} tessa_status;

/* The outcome of one fetch, filled in by the calls that take a tessa_result pointer. */
typedef struct tessa_result {
    tessa_status status;
    /* The error code the service answered with (0 when it served or did not answer). */
    int64_t error_code;
    /* Content bytes delivered to the descriptor or callback. */
    uint64_t content_bytes;
    /* A readable account: the service's own message for an error it answered, what went
       wrong otherwise, "served" on success. Always NUL-terminated; cut to fit. */
    char message[1024];
} tessa_result;

/* Receives the content in the order it arrives, size > 0 bytes at a time; content_size is the
   whole content's size as the service announced it (for progress). Return 0 to go on;
   anything else stops the fetch with TESSA_STOPPED. */
typedef int (*tessa_content_fn)(const void* data, size_t size, uint64_t content_size,
                                void* user_data);

/* Fetches resource (a path beginning with "/") into fd, blocking until the fetch ends.
   grant_rules and deny_rules are ';'-separated regular expressions (NULL or "": none).
   timeout_ms bounds each wait for the service (connecting, sending, each read; 0: none).
   Returns the status; result (may be NULL) gets the whole outcome. */
tessa_status tessa_fetch_fd(const char* socket_path, const char* resource, const char* grant_rules,
                            const char* deny_rules, int timeout_ms, int fd, tessa_result* result);

/* As tessa_fetch_fd, but hands the content to fn, on the calling thread. */
tessa_status tessa_fetch_cb(const char* socket_path, const char* resource, const char* grant_rules,
                            const char* deny_rules, int timeout_ms, tessa_content_fn fn,
                            void* user_data, tessa_result* result);

/* One fetch driven by the caller's event loop. */
typedef struct tessa_handle tessa_handle;

/* Starts a fetch without waiting: connects and sends what the socket takes at once. Content
   goes to fn (NULL: discarded), called from tessa_handle_continue. Returns NULL only when
   memory runs out; every other failure is the handle's outcome. */
tessa_handle* tessa_start(const char* socket_path, const char* resource, const char* grant_rules,
                          const char* deny_rules, int timeout_ms, tessa_content_fn fn,
                          void* user_data);

/* The descriptor to wait on, or -1 when there is none (the fetch has ended, or it waits only
   for time: see tessa_handle_timeout). */
int tessa_handle_fd(const tessa_handle* handle);

/* The poll(2) events to wait for on tessa_handle_fd: POLLIN or POLLOUT; 0 when none. */
short tessa_handle_events(const tessa_handle* handle);

/* Milliseconds after which tessa_handle_continue must be called even if no event came (the
   time-out, or a retried connection); -1: no limit; 0 once the fetch has ended. */
int tessa_handle_timeout(const tessa_handle* handle);

/* Does whatever can be done now without blocking; call it when the events arrived or the
   time passed (calling it at other times is harmless). Returns 1 while the fetch goes on,
   0 once it has ended. */
int tessa_handle_continue(tessa_handle* handle);

/* The outcome so far: TESSA_IN_PROGRESS until the fetch ends. result may be NULL. */
tessa_status tessa_handle_result(const tessa_handle* handle, tessa_result* result);

/* Ends the fetch if it still runs (closing its connection) and frees the handle. NULL is
   ignored. */
void tessa_handle_free(tessa_handle* handle);

/* A stable lower-case name for a status, e.g. "not-found"; "unknown" for other values. */
const char* tessa_status_name(tessa_status status);

#ifdef __cplusplus
}
#endif

#endif /* TESSA_H */
