"""The HTTP front over real sockets: reply bytes, header order, routing, framing."""

import json
import re
import socket
import unittest

from expected import (BODY_EMPTY, DRAFTS_ROUTE, EXPIRED, FOREIGN_HOST, LENGTH_INVALID, NOT_FOUND, UPLOAD_TOO_LARGE,
                      health_reply, start_line)
from harness import ORIGIN, Stack, split_reply
from test_drafts import AUDIO, CONTRACT, multipart, release_fields

STACK = None

FIXED_ORDER = ["Server", "Date", "Content-Type", "Access-Control-Allow-Methods", "Access-Control-Allow-Headers",
               "Access-Control-Max-Age", "Access-Control-Allow-Private-Network", "Private-Network-Access-ID",
               "Private-Network-Access-Name", "Content-Length"]


def setUpModule():
    global STACK
    STACK = Stack()
    STACK.start_connector()


def tearDownModule():
    STACK.close()


class Replies:
    """Reads the replies on one connection one after the other, each framed by its Content-Length."""

    def __init__(self, sock):
        self.sock = sock
        self.data = b""

    def _receive(self, what):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise AssertionError(f"connection closed {what}: {self.data!r}")
        self.data += chunk

    def next(self):
        """Returns (status line, body bytes) of the next reply."""
        while b"\r\n\r\n" not in self.data:
            self._receive("before a whole reply")
        end_of_head = self.data.index(b"\r\n\r\n") + 4
        status, headers, _ = split_reply(self.data[:end_of_head])
        end = end_of_head + int(dict(headers)["Content-Length"])
        while len(self.data) < end:
            self._receive("inside the body")
        body, self.data = self.data[end_of_head:end], self.data[end:]
        return status, body


def read_one_reply(sock):
    """Reads one reply framed by its Content-Length; returns (status line, body bytes)."""
    return Replies(sock).next()


class StartLine(unittest.TestCase):
    def test_prints_only_the_start_line(self):
        self.assertEqual(STACK.start_line, start_line(STACK.port))


class ReplyBytes(unittest.TestCase):
    def get(self, target, extra=b""):
        raw = STACK.raw(b"GET " + target + b" HTTP/1.1\r\nHost: " + STACK.host + b"\r\nConnection: close\r\n" + extra + b"\r\n")
        return split_reply(raw)

    def test_default_get_reply_exact_header_order(self):
        status, headers, body = self.get(b"/")
        self.assertEqual(status, "HTTP/1.1 200 OK")
        self.assertEqual([h[0] for h in headers], FIXED_ORDER)
        values = dict(headers)
        self.assertRegex(values["Server"], r"^GadriNadiroConnector/3 \S+/\S+$")
        self.assertRegex(values["Date"], r"^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d \w{3} \d{4} \d\d:\d\d:\d\d GMT$")
        self.assertEqual(values["Content-Type"], "application/json; charset=utf-8")
        self.assertEqual(values["Access-Control-Allow-Methods"], "GET, POST, OPTIONS")
        self.assertEqual(values["Access-Control-Allow-Headers"], "Content-Type")
        self.assertEqual(values["Access-Control-Max-Age"], "600")
        self.assertEqual(values["Access-Control-Allow-Private-Network"], "true")
        self.assertEqual(values["Private-Network-Access-ID"], "47:61:64:72:69:01")
        self.assertEqual(values["Private-Network-Access-Name"], "gadri-nadiro-connector")
        self.assertEqual(body, json.dumps(health_reply()).encode())
        self.assertEqual(values["Content-Length"], str(len(body)))

    def test_allowed_origin_is_echoed_with_vary(self):
        for origin in ["https://gadri.example", "https://www.gadri.example"]:
            _, headers, _ = self.get(b"/", b"Origin: " + origin.encode() + b"\r\n")
            names = [h[0] for h in headers]
            self.assertEqual(names[:5], ["Server", "Date", "Content-Type", "Access-Control-Allow-Origin", "Vary"])
            self.assertEqual(dict(headers)["Access-Control-Allow-Origin"], origin)
            self.assertEqual(dict(headers)["Vary"], "Origin")

    def test_other_origins_get_no_allow_origin(self):
        for origin in [b"chrome-extension://abc", b"null", b"https://gadri.example/", b"HTTPS://GADRI.EXAMPLE",
                       b"http://gadri.example", b"https://evil.example"]:
            _, headers, _ = self.get(b"/", b"Origin: " + origin + b"\r\n")
            self.assertEqual([h[0] for h in headers], FIXED_ORDER, origin)

    def test_requested_headers_are_echoed(self):
        _, headers, _ = self.get(b"/", b"Access-Control-Request-Headers: content-type, x-custom\r\n")
        self.assertEqual(dict(headers)["Access-Control-Allow-Headers"], "content-type, x-custom")
        _, headers, _ = self.get(b"/", b"Access-Control-Request-Headers: \r\n")
        self.assertEqual(dict(headers)["Access-Control-Allow-Headers"], "Content-Type")

    def test_preflight_on_any_path(self):
        for path in [b"/drafts", b"/none", b"/auth/cookie"]:
            raw = STACK.raw(b"OPTIONS " + path + b" HTTP/1.1\r\nHost: " + STACK.host + b"\r\nOrigin: " + ORIGIN.encode() +
                            b"\r\nAccess-Control-Request-Method: POST\r\nConnection: close\r\n\r\n")
            status, headers, body = split_reply(raw)
            self.assertEqual(status, "HTTP/1.1 204 No Content")
            self.assertEqual(body, b"")
            values = dict(headers)
            self.assertEqual(values["Content-Length"], "0")
            self.assertEqual(values["Content-Type"], "application/json; charset=utf-8")
            self.assertEqual(values["Access-Control-Allow-Origin"], ORIGIN)
            self.assertNotIn("Connection", values)


FOREIGN_HOST_REPLY = {"ok": False, "message": FOREIGN_HOST}


class HostCheck(unittest.TestCase):
    """Only requests addressed to the loopback names and the listening port are served."""

    def send(self, method, target, host_lines, extra=b""):
        raw = STACK.raw(method + b" " + target + b" HTTP/1.1\r\n" + b"".join(b"Host: " + h + b"\r\n" for h in host_lines) +
                        b"Origin: " + ORIGIN.encode() + b"\r\nConnection: close\r\n" + extra + b"\r\n")
        status, headers, body = split_reply(raw)
        return status, headers, json.loads(body) if body else None

    def test_hosts_table(self):
        port = b"%d" % STACK.port
        wrong = b"%d" % (STACK.port + 1 if STACK.port < 65535 else STACK.port - 1)
        served = [[b"127.0.0.1:" + port], [b"localhost:" + port], [b"LOCALHOST:" + port], [b"LocalHost:" + port]]
        refused = [[b"evil.example:" + port], [b"evil.example"], [b"127.0.0.1"], [b"localhost"],
                   [b"127.0.0.1:" + wrong], [b"localhost:" + wrong], [b"localhost.evil.example:" + port],
                   [b"127.0.0.1.evil.example:" + port], [b"127.0.0.1:" + port, b"127.0.0.1:" + port],
                   [b"127.0.0.1:" + port, b"evil.example:" + port]]
        for hosts in served:
            with self.subTest(hosts=hosts):
                status, _, body = self.send(b"GET", b"/", hosts)
                self.assertEqual((status, body), ("HTTP/1.1 200 OK", health_reply()))
        for hosts in refused:
            for method, target in [(b"GET", b"/"), (b"GET", b"/draft-status?requestId=x"), (b"OPTIONS", b"/drafts"),
                                   (b"POST", b"/auth/cookie")]:
                with self.subTest(hosts=hosts, method=method, target=target):
                    status, headers, body = self.send(method, target, hosts)
                    self.assertEqual(status, "HTTP/1.1 403 Forbidden")
                    self.assertEqual([h[0] for h in headers], FIXED_ORDER[:3] + ["Access-Control-Allow-Origin", "Vary"] +
                                     FIXED_ORDER[3:])
                    self.assertEqual(body, FOREIGN_HOST_REPLY)

    def test_no_route_runs_for_a_foreign_host(self):
        before = len(STACK.journal())
        status, _, body = self.send(b"GET", b"/health", [b"evil.example:%d" % STACK.port])
        self.assertEqual((status, body), ("HTTP/1.1 403 Forbidden", FOREIGN_HOST_REPLY))
        self.assertEqual(len(STACK.journal()), before)

    def test_absolute_target_authority_is_checked_like_host(self):
        port = b"%d" % STACK.port
        path = b"/draft-status?requestId=none"
        local = b"127.0.0.1:" + port
        served = [(b"HTTP/1.1", b"http://" + local + path, [STACK.host]),
                  (b"HTTP/1.1", b"http://LocalHost:" + port + path, [b"localhost:" + port]),
                  (b"HTTP/1.0", b"http://" + local + path, [])]
        refused = [(b"HTTP/1.1", b"http://evil.example:80" + path, [STACK.host]),
                   (b"HTTP/1.1", b"http://evil.example:" + port + path, [STACK.host]),
                   (b"HTTP/1.1", b"http://127.0.0.1" + path, [STACK.host]),
                   (b"HTTP/1.1", b"http://user@" + local + path, [STACK.host]),
                   (b"HTTP/1.1", b"http://" + local + b"@evil.example:" + port + path, [STACK.host]),
                   (b"HTTP/1.1", b"http://" + local + path, [b"evil.example:" + port]),
                   (b"HTTP/1.0", b"http://evil.example:" + port + path, [])]
        for version, target, hosts in served + refused:
            with self.subTest(version=version, target=target, hosts=hosts):
                raw = STACK.raw(b"GET " + target + b" " + version + b"\r\n" +
                                b"".join(b"Host: " + h + b"\r\n" for h in hosts) + b"Connection: close\r\n\r\n")
                status, _, body = split_reply(raw)
                expected = (("HTTP/1.1 404 Not Found", {"ok": False, "message": EXPIRED})
                            if (version, target, hosts) in served else ("HTTP/1.1 403 Forbidden", FOREIGN_HOST_REPLY))
                self.assertEqual((status, json.loads(body)), expected)

    def test_http11_without_host_is_refused_and_closed(self):
        for target in [b"/draft-status?requestId=none", b"http://127.0.0.1:%d/draft-status?requestId=none" % STACK.port]:
            with self.subTest(target=target):
                # Kept alive by default, yet closed after the refusal: a
                # time-out fails, and so would a second reply.
                raw = STACK.raw(b"GET " + target + b" HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\nHost: " + STACK.host +
                                b"\r\n\r\n", timeout=10)
                self.assertEqual(raw.count(b"HTTP/1.1 "), 1)
                status, headers, _ = split_reply(raw)
                self.assertEqual(status, "HTTP/1.1 400 Bad Request")
                self.assertNotIn("Access-Control-Allow-Methods", dict(headers))

    def test_http10_without_host_is_served(self):
        status, _, body = split_reply(STACK.raw(b"GET /draft-status?requestId=none HTTP/1.0\r\n\r\n", timeout=10))
        self.assertEqual((status, json.loads(body)), ("HTTP/1.1 404 Not Found",
                                                      {"ok": False, "message": EXPIRED}))

    def test_refused_post_with_unread_body_does_not_poison_the_connection(self):
        # The refusal leaves the body unread; were the body taken for a next
        # request, a second reply would follow.
        body = b"GET /smuggled HTTP/1.1\r\nHost: " + STACK.host + b"\r\n\r\n"
        raw = STACK.raw(b"POST /drafts HTTP/1.1\r\nHost: evil.example:%d\r\nContent-Type: multipart/form-data; "
                        b"boundary=x\r\nContent-Length: %d\r\n\r\n" % (STACK.port, len(body)) + body, timeout=10)
        self.assertEqual(raw.count(b"HTTP/1.1 "), 1)
        status, _, reply = split_reply(raw)
        self.assertEqual((status, json.loads(reply)), ("HTTP/1.1 403 Forbidden", FOREIGN_HOST_REPLY))
        self.assertEqual(STACK.request("GET", "/")[0], 200)


class Routing(unittest.TestCase):
    def test_default_and_not_found(self):
        cases = [("GET", "/health/", 200, health_reply()),
                 ("GET", "//health", 200, health_reply()),
                 ("GET", "//x/health", 200, health_reply()),
                 ("POST", "//x/drafts", 404, {"ok": False, "message": NOT_FOUND}),
                 ("GET", "/?x=1", 200, health_reply()),
                 ("POST", "/anything", 404, {"ok": False, "message": NOT_FOUND}),
                 ("POST", "/auth/cookie/", 404, {"ok": False, "message": NOT_FOUND}),
                 ("POST", "/Drafts", 404, {"ok": False, "message": NOT_FOUND})]
        for method, path, status, body in cases:
            with self.subTest(method=method, path=path):
                got_status, _, got_body = STACK.request(method, path, body=b"x" if method == "POST" else None)
                self.assertEqual((got_status, got_body), (status, body))

    def test_other_methods_get_501_and_close(self):
        # A method without routes is refused before the Host is looked at.
        foreign = b"evil.example:%d" % STACK.port
        for method, host in [(b"PUT", STACK.host), (b"DELETE", STACK.host), (b"HEAD", STACK.host),
                             (b"PATCH", STACK.host), (b"PUT", foreign)]:
            with self.subTest(method=method, host=host):
                raw = STACK.raw(method + b" /health HTTP/1.1\r\nHost: " + host + b"\r\n\r\n")
                status, headers, _ = split_reply(raw)
                self.assertEqual(status, "HTTP/1.1 501 Not Implemented")
                self.assertNotIn("Access-Control-Allow-Methods", dict(headers))

    def test_malformed_requests_get_an_error_and_close(self):
        for data in [b"GARBAGE\r\n\r\n", b"GET /\r\n\r\n", b"GET / HTTP/1.1\r\nNoColon\r\n\r\n",
                     b"GET / HTTP/1.1\r\nX: " + b"a" * 70000 + b"\r\n\r\n",
                     b"GET /" + b"a" * 70000 + b" HTTP/1.1\r\n\r\n",
                     b"GET / HTTP/1.1\r\n" + b"".join(b"X%d: y\r\n" % i for i in range(200)) + b"\r\n"]:
            raw = STACK.raw(data)
            self.assertRegex(raw.split(b"\r\n")[0], rb"^HTTP/1.1 4\d\d ", data[:40])

    def test_a_connection_that_ends_before_a_whole_request(self):
        # Empty lines before a request line are skipped: a client that sends
        # only those and then ends has sent no request, and gets no reply.
        cases = [(b"", None), (b"\r\n", None), (b"\n\r\n\r\n", None),
                 (b"\r\nGET / HTTP/1.1\r\n", b"HTTP/1.1 400 Bad Request")]
        for sent, status in cases:
            with self.subTest(sent=sent):
                raw = read_until_close(sent, deadline=5, end_sending=True)
                if status is None:
                    self.assertEqual(raw, b"")
                else:
                    self.assertEqual(raw.split(b"\r\n")[0], status)


class Connections(unittest.TestCase):
    def test_keep_alive_by_version_and_connection_header(self):
        # (version, Connection header, whether the connection stays open)
        cases = [(b"HTTP/1.1", b"", True),
                 (b"HTTP/1.1", b"Connection: close\r\n", False),
                 (b"HTTP/1.1", b"Connection: keep-alive, Close\r\n", False),
                 (b"HTTP/1.0", b"", False),
                 (b"HTTP/1.0", b"Connection: keep-alive\r\n", True)]
        for version, connection, stays_open in cases:
            with self.subTest(version=version, connection=connection):
                request = b"GET /a " + version + b"\r\nHost: " + STACK.host + b"\r\n" + connection + b"\r\n"
                with socket.create_connection(("127.0.0.1", STACK.port), timeout=10) as s:
                    # Where the connection stays open, two requests at once,
                    # as a client that pipelines sends them.
                    count = 2 if stays_open else 1
                    s.sendall(request * count)
                    replies = Replies(s)
                    for _ in range(count):
                        status, body = replies.next()
                        self.assertEqual((status, json.loads(body)["ok"]), ("HTTP/1.1 200 OK", True))
                    if stays_open:
                        s.sendall(b"OPTIONS /c HTTP/1.1\r\nHost: " + STACK.host + b"\r\n\r\n")
                        self.assertEqual(replies.next()[0], "HTTP/1.1 204 No Content")
                    else:
                        self.assertEqual(replies.data + s.recv(65536), b"")

    def test_a_kept_connection_serves_on_after_a_draft(self):
        # The next request's head is read into the buffer that the form's
        # first bytes came through, so a body that filled it must leave room.
        # (form's audio files, cover bytes): a request within one 4 KiB read
        # of the socket, one of about two reads, and one of many.
        small_audio = [("audio", "夜路.wav", b"RIFF" + b"\0" * 100)]
        cases = [(small_audio, 100), (AUDIO, 500), (AUDIO, 200_000)]
        for number, (audio, cover_bytes) in enumerate(cases):
            with self.subTest(audio=len(audio), cover_bytes=cover_bytes):
                cover = ("cover", "封面.png", b"\x89PNG\r\n\x1a\n" + b"p" * cover_bytes)
                fields = release_fields(songName=f"同一连接{number}", audioCount=str(len(audio)))
                content_type, body = multipart(fields, [*audio, cover, CONTRACT])
                with socket.create_connection(("127.0.0.1", STACK.port), timeout=60) as s:
                    s.sendall(b"POST /drafts HTTP/1.1\r\nHost: " + STACK.host + b"\r\nContent-Type: " +
                              content_type.encode() + b"\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
                    replies = Replies(s)
                    status, reply = replies.next()
                    self.assertEqual((status, json.loads(reply)["ok"]), ("HTTP/1.1 200 OK", True), reply)
                    s.sendall(b"GET /health HTTP/1.1\r\nHost: " + STACK.host + b"\r\n\r\n")
                    status, reply = replies.next()
                    self.assertEqual((status, json.loads(reply)), ("HTTP/1.1 200 OK", health_reply(True)))

    def test_refusal_reaches_a_client_still_sending_a_huge_body(self):
        # 413 comes before the body is read. The client goes on sending its
        # declared 1 GiB body (streamed from one small buffer) and reads only
        # then, as HTTP clients do: a server that closes on unread input
        # resets the connection, and the client fails while still sending.
        head = (b"POST /drafts HTTP/1.1\r\nHost: " + STACK.host +
                b"\r\nContent-Type: multipart/form-data; boundary=x\r\nContent-Length: %d\r\n\r\n" % ((1 << 30) + 1))
        piece = b"\0" * (64 << 10)
        with socket.create_connection(("127.0.0.1", STACK.port), timeout=30) as s:
            s.sendall(head)
            for _ in range(64):  # 4 MiB, well within what the server drains
                s.sendall(piece)  # a reset here is the failure: HTTP clients stop at it
            status, body = read_one_reply(s)
        self.assertEqual(status, "HTTP/1.1 413 Content Too Large")
        self.assertEqual(json.loads(body)["message"], UPLOAD_TOO_LARGE)

    def test_unread_body_is_not_taken_for_a_next_request(self):
        # The 404 leaves the body unread: the server must close rather than
        # parse the body as a request.
        body = b"GET /smuggled HTTP/1.1\r\nHost: " + STACK.host + b"\r\n\r\n"
        raw = STACK.raw(b"POST /nowhere HTTP/1.1\r\nHost: " + STACK.host + b"\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
        self.assertEqual(raw.count(b"HTTP/1.1 "), 1)
        self.assertTrue(raw.startswith(b"HTTP/1.1 404 Not Found"))

    def test_body_of_unknown_length_closes_the_connection(self):
        # Where the body ends cannot be known: the refusal must be the only
        # reply, and the connection must close rather than read the bytes
        # that follow as a new request.
        smuggled = b"GET /smuggled HTTP/1.1\r\nHost: " + STACK.host + b"\r\n\r\n"
        cases = [(b"Content-Length: -5\r\n", BODY_EMPTY),
                 (b"Content-Length: %d\r\nContent-Length: 7\r\n" % len(smuggled), LENGTH_INVALID)]
        for lengths, message in cases:
            with self.subTest(lengths=lengths):
                request = (b"POST /drafts HTTP/1.1\r\nHost: " + STACK.host +
                           b"\r\nContent-Type: multipart/form-data; boundary=x\r\n" + lengths + b"\r\n" + smuggled)
                raw = read_until_close(request, deadline=10)
                self.assertEqual(raw.count(b"HTTP/1.1 "), 1)
                status, _, body = split_reply(raw)
                self.assertEqual((status, json.loads(body)), ("HTTP/1.1 400 Bad Request", {
                    "ok": False, "message": message,
                    "error": {"interface": DRAFTS_ROUTE, "httpStatus": 400, "message": message}}))


def read_until_close(request, deadline, end_sending=False):
    """Sends a request on a new connection and returns every byte until the server closes it.
    With end_sending, the client's side then ends, as a client's close does.
    Fails when the server has not closed it within `deadline` seconds."""
    with socket.create_connection(("127.0.0.1", STACK.port), timeout=deadline) as s:
        s.sendall(request)
        if end_sending:
            s.shutdown(socket.SHUT_WR)
        chunks = []
        while True:
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                raise AssertionError(f"connection still open after {deadline} s; got {b''.join(chunks)!r}")
            if not chunk:
                return b"".join(chunks)
            chunks.append(chunk)


if __name__ == "__main__":
    unittest.main()
