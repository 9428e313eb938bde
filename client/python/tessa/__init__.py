"""Fetch resources from a running tessad.

A thin layer over libtessa (the C library), so that Python speaks the service's protocol
through the same code as every other client. Each fetch opens its own connection and sends
one request; the content arrives as it is read, never held twice.

    import tessa
    data = tessa.fetch("/images/debian-12/metadata.json")

A missing resource is answered only after a delay the service draws (one to five minutes),
so NotFound comes late: pick time-outs with that in mind. The asyncio variants
(fetch_async, fetch_to_async) wait on the connection's descriptor in the running event loop:
any number of them run at once on the loop's thread, with no thread per fetch.
"""

from __future__ import annotations

import asyncio
import ctypes
import enum
import select
from typing import BinaryIO, Callable, List, Optional, Type

__all__ = [
    "DEFAULT_SOCKET",
    "Status",
    "TessaError",
    "NotFound",
    "Refused",
    "ServiceError",
    "ConnectFailed",
    "ClosedWithoutAnswer",
    "EndedShort",
    "TimedOut",
    "fetch",
    "fetch_to",
    "fetch_async",
    "fetch_to_async",
]

#: Where the installed service listens.
DEFAULT_SOCKET = "/run/tessad.sock"

#: Seconds each wait for the service may take by default (connecting, sending, each read).
DEFAULT_TIMEOUT = 600.0


class Status(enum.IntEnum):
    """How a fetch ended (libtessa's tessa_status)."""

    IN_PROGRESS = -1
    SERVED = 0
    NOT_FOUND = 1
    REFUSED = 2
    SERVICE_ERROR = 3
    CONNECT_FAILED = 4
    CLOSED_WITHOUT_ANSWER = 5
    ENDED_SHORT = 6
    TIMED_OUT = 7
    BAD_ANSWER = 8
    IO_ERROR = 9
    STOPPED = 10
    INVALID_REQUEST = 11
    NO_MEMORY = 12


class TessaError(Exception):
    """A fetch that did not serve the resource.

    status is how it ended; error_code the service's error code when it answered one (1
    refused, 2 not found, ...), else 0; message the service's own message or what went
    wrong; content_bytes how much content had arrived.
    """

    def __init__(self, status: Status, error_code: int, message: str, content_bytes: int):
        super().__init__(message)
        self.status = status
        self.error_code = error_code
        self.message = message
        self.content_bytes = content_bytes

    def __str__(self) -> str:
        code = f" (error {self.error_code})" if self.error_code else ""
        return f"{self.status.name.lower().replace('_', '-')}{code}: {self.message}"


class NotFound(TessaError):
    """The service answered error 2: there is no such resource."""


class Refused(TessaError):
    """The service answered error 1: the grant and deny rules refuse the path."""


class ServiceError(TessaError):
    """The service answered with another error code."""


class ConnectFailed(TessaError):
    """No connection to the service (not running, no permission, wrong socket path)."""


class ClosedWithoutAnswer(TessaError):
    """The service closed without a byte: it refused a malformed request, or failed."""


class EndedShort(TessaError):
    """The connection ended before the whole content had arrived."""


class TimedOut(TessaError, TimeoutError):
    """A wait for the service took longer than the time-out."""


_ERRORS: dict = {
    Status.NOT_FOUND: NotFound,
    Status.REFUSED: Refused,
    Status.SERVICE_ERROR: ServiceError,
    Status.CONNECT_FAILED: ConnectFailed,
    Status.CLOSED_WITHOUT_ANSWER: ClosedWithoutAnswer,
    Status.ENDED_SHORT: EndedShort,
    Status.TIMED_OUT: TimedOut,
}


class _Result(ctypes.Structure):
    _fields_ = [
        ("status", ctypes.c_int),
        ("error_code", ctypes.c_int64),
        ("content_bytes", ctypes.c_uint64),
        ("message", ctypes.c_char * 1024),
    ]


_CONTENT_FN = ctypes.CFUNCTYPE(
    ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_uint64, ctypes.c_void_p
)


def _load() -> ctypes.CDLL:
    lib = ctypes.CDLL("libtessa.so.1")
    request = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int]
    lib.tessa_fetch_cb.argtypes = request + [_CONTENT_FN, ctypes.c_void_p, ctypes.POINTER(_Result)]
    lib.tessa_fetch_cb.restype = ctypes.c_int
    lib.tessa_start.argtypes = request + [_CONTENT_FN, ctypes.c_void_p]
    lib.tessa_start.restype = ctypes.c_void_p
    for name, restype in (
        ("tessa_handle_fd", ctypes.c_int),
        ("tessa_handle_events", ctypes.c_short),
        ("tessa_handle_timeout", ctypes.c_int),
        ("tessa_handle_continue", ctypes.c_int),
        ("tessa_handle_free", None),
    ):
        function = getattr(lib, name)
        function.argtypes = [ctypes.c_void_p]
        function.restype = restype
    lib.tessa_handle_result.argtypes = [ctypes.c_void_p, ctypes.POINTER(_Result)]
    lib.tessa_handle_result.restype = ctypes.c_int
    return lib


_lib = _load()


def _bytes(text: Optional[str]) -> Optional[bytes]:
    return None if text is None else text.encode()


def _timeout_ms(timeout: Optional[float]) -> int:
    if timeout is None:
        return 0
    if timeout <= 0:
        raise ValueError("timeout must be positive, or None for no limit")
    return max(1, round(timeout * 1000))


class _Sink:
    """Hands content to a Python callable; keeps the exception it raised for the caller."""

    def __init__(self, write: Callable[[bytes], object]):
        self.failure: Optional[BaseException] = None

        def take(data: int, size: int, _content_size: int, _user: int) -> int:
            try:
                write(ctypes.string_at(data, size))
                return 0
            except BaseException as failure:  # re-raised by the caller, after the fetch ends
                self.failure = failure
                return 1

        self.function = _CONTENT_FN(take)

    def check(self, result: _Result) -> int:
        """Raises what the fetch ended with unless it served; returns the content size."""
        if self.failure is not None:
            raise self.failure
        status = Status(result.status)
        if status != Status.SERVED:
            error: Type[TessaError] = _ERRORS.get(status, TessaError)
            raise error(
                status,
                result.error_code,
                result.message.decode(errors="replace"),
                result.content_bytes,
            )
        return result.content_bytes


def _fetch_blocking(
    path: str,
    write: Callable[[bytes], object],
    grant: Optional[str],
    deny: Optional[str],
    timeout: Optional[float],
    socket: str,
) -> int:
    """Runs one fetch on the calling thread, handing each chunk of content to write."""
    sink = _Sink(write)
    result = _Result()
    _lib.tessa_fetch_cb(
        socket.encode(),
        path.encode(),
        _bytes(grant),
        _bytes(deny),
        _timeout_ms(timeout),
        sink.function,
        None,
        ctypes.byref(result),
    )
    return sink.check(result)


def fetch_to(
    path: str,
    fileobj: BinaryIO,
    grant: Optional[str] = None,
    deny: Optional[str] = None,
    timeout: Optional[float] = DEFAULT_TIMEOUT,
    socket: str = DEFAULT_SOCKET,
) -> int:
    """Fetches the resource at path (beginning with "/") and writes its content to fileobj.

    grant and deny are ';'-separated regular expressions the service checks the path against;
    timeout bounds each wait for the service in seconds (None: no limit); socket is the
    service's socket. Returns the number of bytes written. Raises a TessaError subclass
    (NotFound, Refused, ...) when the resource is not served, and whatever fileobj.write raised
    if writing failed; content written before the failure stays written.
    """
    return _fetch_blocking(path, fileobj.write, grant, deny, timeout, socket)


def fetch(
    path: str,
    grant: Optional[str] = None,
    deny: Optional[str] = None,
    timeout: Optional[float] = DEFAULT_TIMEOUT,
    socket: str = DEFAULT_SOCKET,
) -> bytes:
    """Fetches the resource at path and returns its content; arguments and errors as for
    fetch_to."""
    chunks: List[bytes] = []
    _fetch_blocking(path, chunks.append, grant, deny, timeout, socket)
    return b"".join(chunks)


async def _drive(
    path: str,
    write: Callable[[bytes], object],
    grant: Optional[str],
    deny: Optional[str],
    timeout: Optional[float],
    socket: str,
) -> int:
    """Runs one fetch through a libtessa handle, waiting on its descriptor in the event loop."""
    loop = asyncio.get_running_loop()
    sink = _Sink(write)
    handle = _lib.tessa_start(
        socket.encode(),
        path.encode(),
        _bytes(grant),
        _bytes(deny),
        _timeout_ms(timeout),
        sink.function,
        None,
    )
    if not handle:
        raise MemoryError("libtessa could not start a fetch")
    try:
        result = _Result()
        while _lib.tessa_handle_result(handle, ctypes.byref(result)) == Status.IN_PROGRESS:
            await _wait(loop, handle)
            _lib.tessa_handle_continue(handle)
        return sink.check(result)
    finally:
        # Also when the task is cancelled: the connection closes at once.
        _lib.tessa_handle_free(handle)


async def _wait(loop: asyncio.AbstractEventLoop, handle: int) -> None:
    """Waits until the handle's descriptor has its events, or its time has come."""
    ready = loop.create_future()

    def wake() -> None:
        if not ready.done():
            ready.set_result(None)

    fd = _lib.tessa_handle_fd(handle)
    events = _lib.tessa_handle_events(handle)
    wait_ms = _lib.tessa_handle_timeout(handle)
    reading = fd >= 0 and bool(events & select.POLLIN)
    writing = fd >= 0 and bool(events & select.POLLOUT)
    if reading:
        loop.add_reader(fd, wake)
    if writing:
        loop.add_writer(fd, wake)
    timer = loop.call_later(wait_ms / 1000, wake) if wait_ms >= 0 else None
    try:
        await ready
    finally:
        if reading:
            loop.remove_reader(fd)
        if writing:
            loop.remove_writer(fd)
        if timer is not None:
            timer.cancel()


async def fetch_to_async(
    path: str,
    fileobj: BinaryIO,
    grant: Optional[str] = None,
    deny: Optional[str] = None,
    timeout: Optional[float] = DEFAULT_TIMEOUT,
    socket: str = DEFAULT_SOCKET,
) -> int:
    """The asyncio form of fetch_to: waits in the running loop, on its thread.

    fileobj.write is called on the loop's thread as content arrives. Cancelling the task
    closes the connection.
    """
    return await _drive(path, fileobj.write, grant, deny, timeout, socket)


async def fetch_async(
    path: str,
    grant: Optional[str] = None,
    deny: Optional[str] = None,
    timeout: Optional[float] = DEFAULT_TIMEOUT,
    socket: str = DEFAULT_SOCKET,
) -> bytes:
    """The asyncio form of fetch: returns the content once it has all arrived."""
    chunks: List[bytes] = []
    await _drive(path, chunks.append, grant, deny, timeout, socket)
    return b"".join(chunks)
