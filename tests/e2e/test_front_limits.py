"""Open connections are bounded: stalled and slow requests are dropped, and a new
connection finds room by closing one that holds least: idle, then a head still
coming in, then a form waiting for its turn, then the slowest body. Only a few
forms are read at once."""

import json
import resource
import select
import socket
import threading
import time
import unittest

from expected import DRAFTS_ROUTE, MISSING_SONG_OR_ARTIST
from harness import Stack, split_reply

STACK = None
STALL_SECONDS = 10  # kStallSeconds in scripts/connector/http_server.h
BODY_WINDOW_SECONDS = 30  # kBodyWindowMs in scripts/connector/connection_registry.h
FRESH_GRACE_SECONDS = 0.1  # kFreshGraceMs in scripts/connector/connection_registry.h
FORMS_AT_ONCE = 4  # kMaxFormsAtOnce in scripts/connector/multipart.h
EXTENSION = "chrome-extension://abc"
# The connector runs with this descriptor limit, which makes its connection
# bound half of it: small enough to reach quickly, and low enough that a
# server without a bound runs out of descriptors.
CONNECTOR_NOFILE = 600
BOUND = CONNECTOR_NOFILE // 2


BASE_THREADS = 1  # the connector's threads with no connection open


def setUpModule():
    global STACK, BASE_THREADS
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    STACK = Stack(extra_settings='allowed_extension_ids = ["abc"]\n')
    STACK.start_connector(preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE,
                                                                 (CONNECTOR_NOFILE, CONNECTOR_NOFILE)))
    time.sleep(0.5)  # the connection that found the port open has ended
    BASE_THREADS = threads(STACK.connector.pid)  # more than 1 under a sanitizer's runtime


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


def settle():
    """Waits until the connector holds no connection from an earlier test."""
    deadline = time.monotonic() + 20
    while threads(STACK.connector.pid) > BASE_THREADS:
        if time.monotonic() > deadline:
            raise AssertionError("connections of an earlier test are still open")
        time.sleep(0.1)


def form(size):
    """A complete form of one text field whose value is `size` bytes, and no title: the draft
    route reads it whole and then refuses it without calling the service."""
    return (b'--b\r\nContent-Disposition: form-data; name="x"\r\n\r\n' + b"y" * size + b"\r\n--b--\r\n")


def form_head(length):
    return (b"POST /drafts HTTP/1.1\r\nHost: " + STACK.host +
            b"\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: %d\r\n\r\n" % length)


def cookie_head(length):
    return (b"POST /auth/cookie HTTP/1.1\r\nHost: " + STACK.host + b"\r\nOrigin: " + EXTENSION.encode() +
            b"\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n" % length)


def read_reply(s, timeout):
    """One whole reply (head and Content-Length body) as (status line, parsed body). Fails on a
    time-out, and when the server closes first."""
    s.settimeout(timeout)
    data = b""
    while True:
        if b"\r\n\r\n" in data:
            status, headers, body = split_reply(data)
            if len(body) >= int(dict(headers)["Content-Length"]):
                return status, json.loads(body)
        chunk = s.recv(65536)
        if not chunk:
            raise AssertionError(f"closed before a whole reply: {data!r}")
        data += chunk


def closed_without_reply(s, timeout):
    """Waits up to `timeout` for the server to close `s`; True when it did, having sent nothing."""
    s.settimeout(timeout)
    try:
        return s.recv(65536) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


MISSING_TITLE = {"ok": False, "message": MISSING_SONG_OR_ARTIST,
                 "error": {"interface": DRAFTS_ROUTE, "httpStatus": 400, "message": MISSING_SONG_OR_ARTIST}}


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
        time.sleep(FRESH_GRACE_SECONDS + 0.2)  # until then a silent new connection does not count as idle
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



class MakingRoom(unittest.TestCase):
    """Every slot taken and none idle: a new connection is still answered at once."""

    def setUp(self):
        settle()
        self.socks = []

    def tearDown(self):
        for s in self.socks:
            s.close()

    def fill(self, count, first_bytes):
        """Opens `count` connections that each send `first_bytes(i)`; the first one a moment
        before the others, so that it has waited longest."""
        for i in range(count):
            s = connect()
            s.sendall(first_bytes(i))
            self.socks.append(s)
            if i == 0:
                time.sleep(0.3)
        # Each connection's thread has started and read what was sent: until
        # then a connection counts as idle.
        deadline = time.monotonic() + 10
        while threads(STACK.connector.pid) < len(self.socks) + BASE_THREADS and time.monotonic() < deadline:
            time.sleep(0.1)
        time.sleep(0.5)
        return self.socks[-count:]

    def probe(self):
        with connect(timeout=10) as s:
            self.assertEqual(get(s), b"HTTP/1.1 200 OK")

    def assert_only_first_closed(self, conns):
        self.assertTrue(closed_without_reply(conns[0], 5))
        self.assertEqual([i for i, s in enumerate(conns[1:], 1) if closed_by_server(s)], [])

    def test_the_longest_waiting_head_makes_room(self):
        heads = self.fill(BOUND, lambda i: b"GET / HTTP/1.1\r\nHost: " + STACK.host + b"\r\nX-Half: ")
        self.probe()
        self.assert_only_first_closed(heads)

    def test_the_body_furthest_behind_makes_room(self):
        bodies = self.fill(BOUND, lambda i: cookie_head(100) + b"{")
        time.sleep(1.5)  # past the grace a body has before it counts as behind
        self.probe()
        self.assert_only_first_closed(bodies)

    def test_the_form_waiting_longest_for_its_turn_makes_room(self):
        body = form(1000)
        readers = []
        for _ in range(FORMS_AT_ONCE):  # read, slowly: each holds a turn
            s = connect()
            s.sendall(form_head(len(body)) + body[:100])
            readers.append(s)
        self.socks += readers
        time.sleep(0.3)
        # Each waiting form holds a request folder's descriptor besides its
        # connection's: slow bodies take the rest of the slots, so that the
        # descriptor limit stays out of reach.
        waiting = self.fill(100, lambda i: form_head(len(body)) + body)
        bodies = self.fill(BOUND - FORMS_AT_ONCE - 100, lambda i: cookie_head(100) + b"{")
        self.probe()
        self.assert_only_first_closed(waiting)
        self.assertEqual([i for i, s in enumerate(readers + bodies) if closed_by_server(s)], [])
        # The forms being read keep their turns and finish.
        readers[0].sendall(body[100:])
        self.assertEqual(read_reply(readers[0], 10), ("HTTP/1.1 400 Bad Request", MISSING_TITLE))


class FormTurns(unittest.TestCase):
    def test_forms_beyond_the_turns_wait_for_one(self):
        settle()
        body = form(1000)
        readers = [connect() for _ in range(FORMS_AT_ONCE)]
        later = connect()
        try:
            for s in readers:
                s.sendall(form_head(len(body)) + body[:100])
            time.sleep(0.3)
            later.sendall(form_head(len(body)) + body)
            # Whole, and still not read while every turn is taken.
            later.settimeout(2)
            self.assertRaises(socket.timeout, later.recv, 1)
            # A form that ends gives its turn to the waiting one.
            readers[0].sendall(body[100:])
            self.assertEqual(read_reply(readers[0], 10), ("HTTP/1.1 400 Bad Request", MISSING_TITLE))
            self.assertEqual(read_reply(later, 10), ("HTTP/1.1 400 Bad Request", MISSING_TITLE))
            for s in readers[1:]:
                s.sendall(body[100:])
                self.assertEqual(read_reply(s, 10), ("HTTP/1.1 400 Bad Request", MISSING_TITLE))
        finally:
            for s in readers + [later]:
                s.close()


class BodyPace(unittest.TestCase):
    def test_a_body_below_the_floor_is_dropped_and_one_above_it_is_read(self):
        settle()
        slow_body = form(1000)
        # 96 KiB a second, above the floor of 64 KiB/s, for longer than a window.
        steady_body = form(34 * 96 * 1024)
        outcome = {}

        def steady():
            with connect(timeout=60) as s:
                s.sendall(form_head(len(steady_body)))
                for i in range(0, len(steady_body), 96 * 1024):
                    s.sendall(steady_body[i:i + 96 * 1024])
                    time.sleep(1)
                outcome["steady"] = read_reply(s, 20)

        sender = threading.Thread(target=steady)
        sender.start()
        with connect() as slow:
            started = time.monotonic()
            slow.sendall(form_head(len(slow_body)) + slow_body[:1])
            # One byte every 3 s: never stalled, always far below the floor.
            closed_at = None
            for i in range(1, 16):
                if closed_without_reply(slow, 3):
                    closed_at = time.monotonic() - started
                    break
                slow.sendall(slow_body[i:i + 1])
        sender.join()
        self.assertIsNotNone(closed_at, "a body far below the floor was still read after 45 s")
        self.assertGreater(closed_at, BODY_WINDOW_SECONDS - 1)
        self.assertEqual(outcome.get("steady"), ("HTTP/1.1 400 Bad Request", MISSING_TITLE))


if __name__ == "__main__":
    unittest.main()
