"""Open connections are bounded: stalled requests are dropped, idle connections make room for new ones."""

import resource
import select
import socket
import time
import unittest

from harness import Stack

STACK = None
STALL_SECONDS = 10  # kStallSeconds in scripts/connector/http_server.h
# The connector runs with this descriptor limit, which makes its connection
# bound half of it: small enough to reach quickly, and low enough that a
# server without a bound runs out of descriptors.
CONNECTOR_NOFILE = 600
BOUND = CONNECTOR_NOFILE // 2


def setUpModule():
    global STACK
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    STACK = Stack()
    STACK.start_connector(preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE,
                                                                 (CONNECTOR_NOFILE, CONNECTOR_NOFILE)))


def tearDownModule():
    STACK.close()


def connect(timeout=5):
    return socket.create_connection(("127.0.0.1", STACK.port), timeout=timeout)


def get(s, path=b"/"):
    """One kept-alive GET on an open connection; returns the status line. Fails on a time-out."""
    s.sendall(b"GET " + path + b" HTTP/1.1\r\nHost: " + STACK.host + b"\r\n\r\n")
    data = b""
    while b"\r\n\r\n" not in data or not data.endswith(b"}"):
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    return data.split(b"\r\n", 1)[0]


def closed_by_server(s):
    """True when the server has closed the connection (without waiting)."""
    if not select.select([s], [], [], 0)[0]:
        return False
    try:
        return s.recv(1) == b""
    except ConnectionResetError:
        return True


def threads(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("Threads:"))


class Deadline(unittest.TestCase):
    def test_stalled_requests_close_but_idle_connections_stay(self):
        fresh = connect()                                  # never sends a byte
        kept = connect()                                   # one request done, then idle
        self.assertEqual(get(kept), b"HTTP/1.1 200 OK")
        heads = [connect() for _ in range(3)]
        for s in heads:
            s.sendall(b"GET / HTTP/1.1\r\nHost: " + STACK.host + b"\r\nX-Par")
        body = connect()
        body.sendall(b"POST /drafts HTTP/1.1\r\nHost: " + STACK.host + b"\r\nContent-Type: multipart/form-data; "
                     b"boundary=b\r\nContent-Length: 1000\r\n\r\n--b\r\nContent-Disp")
        started = time.monotonic()
        for s in heads + [body]:
            s.settimeout(STALL_SECONDS + 5)
            self.assertEqual(s.recv(65536), b"")           # closed, without a reply; a time-out fails
            elapsed = time.monotonic() - started
            self.assertGreater(elapsed, STALL_SECONDS - 1)
            self.assertLess(elapsed, STALL_SECONDS + 5)
        time.sleep(max(0.0, STALL_SECONDS + 2 - (time.monotonic() - started)))
        for s in (fresh, kept):
            self.assertFalse(closed_by_server(s))
            self.assertEqual(get(s), b"HTTP/1.1 200 OK")
        for s in [fresh, kept, body] + heads:
            s.close()


class Bound(unittest.TestCase):
    def test_new_connections_are_served_beyond_the_bound(self):
        idle = [connect() for _ in range(BOUND + 300)]
        stalled = [connect() for _ in range(50)]
        for s in stalled:
            s.sendall(b"GET / HTTP/1.1\r\nHost: " + STACK.host + b"\r\n")
        try:
            # Answered at all: a time-out fails. Without a bound the server
            # runs out of descriptors and never takes this connection.
            with connect(timeout=10) as probe:
                self.assertEqual(get(probe), b"HTTP/1.1 200 OK")
            # Room was made by closing the longest-idle connections; the
            # newest idle ones and the stalled ones are still open.
            deadline = time.monotonic() + 10
            while not all(closed_by_server(s) for s in idle[:300]) and time.monotonic() < deadline:
                time.sleep(0.1)
            self.assertEqual([i for i, s in enumerate(idle[:300]) if not closed_by_server(s)], [])
            self.assertEqual([i for i, s in enumerate(idle[-200:] + stalled) if closed_by_server(s)], [])
            # One thread per open connection and the main thread: bounded.
            while threads(STACK.connector.pid) > BOUND + 1 and time.monotonic() < deadline:
                time.sleep(0.1)
            self.assertLessEqual(threads(STACK.connector.pid), BOUND + 1)
        finally:
            for s in idle + stalled:
                s.close()


if __name__ == "__main__":
    unittest.main()
