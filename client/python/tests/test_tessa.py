"""The tessa module against a live service (tessad_test_host runs one under a private root).

Needs TESSAD_TEST_HOST (the helper's path) and libtessa.so.1 where the loader finds it; CTest
sets both.
"""

import asyncio
import io
import os
import subprocess
import threading
import unittest

import tessa

SMALL = "a/small"
LARGE = "a/large"


class LiveService:
    """One service for the whole module, with a small and a large file."""

    def __init__(self) -> None:
        self.process = subprocess.Popen(
            [os.environ["TESSAD_TEST_HOST"], f"{SMALL}=100", f"{LARGE}={3 << 20}"],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
        )
        self.socket = self.process.stdout.readline().split(" ", 1)[1].strip()
        repository = self.process.stdout.readline().split(" ", 1)[1].strip()
        self.content = {}
        for name in (SMALL, LARGE):
            with open(os.path.join(repository, name), "rb") as file:
                self.content["/" + name] = file.read()

    def stop(self) -> None:
        self.process.stdin.close()
        self.process.wait(timeout=60)


service: LiveService


def setUpModule() -> None:
    global service
    service = LiveService()


def tearDownModule() -> None:
    service.stop()


class BlockingTest(unittest.TestCase):
    def test_serves_small_and_large_resources(self) -> None:
        for path, content in service.content.items():
            with self.subTest(path=path):
                self.assertEqual(tessa.fetch(path, socket=service.socket), content)
                out = io.BytesIO()
                self.assertEqual(tessa.fetch_to(path, out, socket=service.socket), len(content))
                self.assertEqual(out.getvalue(), content)

    def test_failures_raise_with_the_service_code_and_message(self) -> None:
        cases = [
            ("refused by a rule", dict(path="/a/small", deny=".*"), tessa.Refused, 1, "Access"),
            ("grant over deny", dict(path="/a/small", grant="/a/.*", deny=".*"), None, 0, ""),
            ("malformed", dict(path="a/small"), tessa.ClosedWithoutAnswer, 0, "no response"),
            ("time-out", dict(path="/a/missing", timeout=0.3), tessa.TimedOut, 0, "timed out"),
            (
                "no service",
                dict(path="/a/small", socket="/nonexistent/tessad.sock"),
                tessa.ConnectFailed,
                0,
                "/nonexistent/tessad.sock",
            ),
        ]
        for name, arguments, error, code, text in cases:
            with self.subTest(name):
                arguments.setdefault("socket", service.socket)
                if error is None:
                    self.assertEqual(tessa.fetch(**arguments), service.content["/a/small"])
                    continue
                with self.assertRaises(error) as raised:
                    tessa.fetch(**arguments)
                self.assertIsInstance(raised.exception, tessa.TessaError)
                self.assertEqual(raised.exception.error_code, code)
                self.assertIn(text, raised.exception.message)

    def test_a_failing_writer_stops_the_fetch_with_its_own_exception(self) -> None:
        class Full(io.RawIOBase):
            def write(self, data: bytes) -> int:
                raise OSError(28, "No space left on device")

        with self.assertRaises(OSError) as raised:
            tessa.fetch_to("/a/large", Full(), socket=service.socket)
        self.assertEqual(raised.exception.errno, 28)


class AsyncTest(unittest.IsolatedAsyncioTestCase):
    async def test_concurrent_fetches_on_the_loop_thread_while_others_wait(self) -> None:
        threads_before = threading.active_count()
        # Answered only after a minute or more: they wait beside the others.
        delayed = [
            asyncio.create_task(
                tessa.fetch_async(f"/a/missing-{i}", timeout=None, socket=service.socket)
            )
            for i in range(5)
        ]
        paths = list(service.content) * 10
        fetched = await asyncio.wait_for(
            asyncio.gather(*(tessa.fetch_async(p, socket=service.socket) for p in paths)), 60
        )
        self.assertEqual(fetched, [service.content[p] for p in paths])
        self.assertEqual(threading.active_count(), threads_before, "a thread per fetch")
        self.assertFalse(any(task.done() for task in delayed))
        for task in delayed:
            task.cancel()
        await asyncio.gather(*delayed, return_exceptions=True)

    async def test_errors_and_fileobj(self) -> None:
        with self.assertRaises(tessa.Refused) as raised:
            await tessa.fetch_async("/a/small", deny=".*", socket=service.socket)
        self.assertEqual(raised.exception.error_code, 1)
        with self.assertRaises(tessa.TimedOut):
            await tessa.fetch_async("/a/missing", timeout=0.3, socket=service.socket)
        out = io.BytesIO()
        size = await tessa.fetch_to_async("/a/large", out, socket=service.socket)
        self.assertEqual(out.getvalue(), service.content["/a/large"])
        self.assertEqual(size, len(out.getvalue()))


if __name__ == "__main__":
    unittest.main()
