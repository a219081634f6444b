"""POST /auth/cookie over real sockets: who may push, what is refused, where and how the cookie is stored."""

import http.client
import json
import os
import socket
import stat
import subprocess
import unittest

from expected import (BODY_INCOMPLETE, COOKIE_FORM_INVALID, COOKIE_LENGTH_INVALID, COOKIE_PREFIX, COOKIE_STORED,
                      LENGTH_NOT_INTEGER, NOT_FROM_EXTENSION, cookie_refused, extension_not_listed, health_reply)
from harness import BIN_DIR, COOKIE, ORIGIN, Stack, split_reply

STACK = None
COOKIE_FILE = None
EXTENSION_ID = "abcdefghijklmnopabcdefghijklmnop"
EDGE_ID = "ponmlkjihgfedcbaponmlkjihgfedcba"
EXTENSION = "chrome-extension://" + EXTENSION_ID
STORED = {"ok": True, "message": COOKIE_STORED}


def setUpModule():
    global STACK, COOKIE_FILE
    STACK = Stack(f'allowed_extension_ids = ["{EXTENSION_ID}", "{EDGE_ID}"]\n')
    # A file in folders that do not exist yet: the first push must create them.
    COOKIE_FILE = STACK.home / "synced" / "deeper" / "nadiro-cookie"
    STACK.start_connector(NADIRO_COOKIE_FILE=str(COOKIE_FILE))


def tearDownModule():
    STACK.close()


def push(body, origin=EXTENSION, length=None, extra=b"", stack=None):
    """Posts raw body bytes; length None sends the true length, False sends no Content-Length header."""
    if isinstance(body, (dict, list)):
        body = json.dumps(body).encode()
    head = b"POST /auth/cookie?x=1 HTTP/1.1\r\nHost: " + (stack or STACK).host + b"\r\nConnection: close\r\n"
    if origin is not None:
        head += b"Origin: " + origin.encode() + b"\r\n"
    if length is not False:
        head += b"Content-Length: " + (str(len(body)) if length is None else str(length)).encode() + b"\r\n"
    status, headers, reply = split_reply((stack or STACK).raw(head + extra + b"\r\n" + body))
    return int(status.split()[1]), dict(headers), json.loads(reply)


def file_state():
    if not COOKIE_FILE.exists():
        return None
    return COOKIE_FILE.read_bytes(), stat.S_IMODE(os.stat(COOKIE_FILE).st_mode)


def health():
    status, _, body = STACK.request("GET", "/health", headers={"Origin": ORIGIN})
    return status, body


class Refusals(unittest.TestCase):
    def test_each_refusal_is_400_with_its_message_and_leaves_the_file_alone(self):
        good = {"cookie": "sid=a; uid=1"}
        origin_text = cookie_refused(NOT_FROM_EXTENSION)
        length_text = cookie_refused(COOKIE_LENGTH_INVALID)
        form_text = cookie_refused(COOKIE_FORM_INVALID)
        cases = [
            ("no origin", dict(body=good, origin=None), origin_text),
            ("web page origin", dict(body=good, origin=ORIGIN), origin_text),
            ("origin case differs", dict(body=good, origin="Chrome-extension://abc"), origin_text),
            ("origin only contains the scheme", dict(body=good, origin="https://x/chrome-extension://"), origin_text),
            ("origin before length", dict(body=good, origin=None, length=0), origin_text),
            ("no length", dict(body=b"", length=False), length_text),
            ("no length, body sent anyway", dict(body=json.dumps(good).encode(), length=False), length_text),
            ("length zero", dict(body=b"", length=0), length_text),
            ("negative length", dict(body=b"", length=-5), length_text),
            ("length above the limit", dict(body=b"{}", length=32769), length_text),
            ("length not an integer", dict(body=b"{}", length="2x"), cookie_refused(LENGTH_NOT_INTEGER)),
            ("huge length", dict(body=b"{}", length=10 ** 30), length_text),
            ("chunked body", dict(body=b"2\r\n{}\r\n0\r\n\r\n", length=False,
                                  extra=b"Transfer-Encoding: chunked\r\n"), length_text),
            ("cookie without =", dict(body={"cookie": "sid"}), form_text),
            ("line feed inside", dict(body={"cookie": "sid=1;\nuid=2"}), form_text),
            ("carriage return inside", dict(body={"cookie": "sid=1;\ruid=2"}), form_text),
            ("white space only", dict(body={"cookie": " \u3000\r\n"}), form_text),
            ("no cookie key", dict(body={"other": "a=b"}), form_text),
        ]
        for value in [None, False, 0, "", 5, True, ["sid=1"], {"sid": "1"}]:
            cases.append((f"cookie {value!r}", dict(body={"cookie": value}), form_text))
        before = file_state()
        for name, request, message in cases:
            with self.subTest(name):
                status, _, body = push(**request)
                self.assertEqual((status, body), (400, {"ok": False, "message": message}))
                self.assertEqual(file_state(), before)

    def test_extensions_not_listed_are_refused_with_403_before_the_length(self):
        good = {"cookie": "sid=a; uid=1"}
        cases = [
            ("unlisted", "chrome-extension://zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz", {}),
            ("unlisted on edge", "edge-extension://zzzz", {}),
            ("listed id with a trailing slash", EXTENSION + "/", {}),
            ("listed id with a path", EXTENSION + "/popup.html", {}),
            ("listed id in capitals", "chrome-extension://" + EXTENSION_ID.upper(), {}),
            ("no id", "chrome-extension://", {}),
            ("unlisted with length zero", "chrome-extension://zzzz", dict(length=0)),
            ("unlisted without length", "chrome-extension://zzzz", dict(length=False)),
            ("unlisted with a length above the limit", "chrome-extension://zzzz", dict(length=32769)),
        ]
        before = file_state()
        for name, origin, request in cases:
            with self.subTest(name):
                extension_id = origin.split("://", 1)[1]
                status, _, body = push(good, origin=origin, **request)
                self.assertEqual((status, body), (403, {
                    "ok": False, "message": cookie_refused(extension_not_listed(extension_id))}))
                self.assertEqual(file_state(), before)

    def test_unreadable_bodies_are_refused_with_the_readers_message(self):
        secret = "sid=do-not-echo"
        cases = [
            ("not JSON", ('{"cookie": "' + secret).encode(), "JSON"),
            ("not UTF-8", b'{"cookie": "sid=\xff\xfe"}', "UTF-8"),
            ("overlong UTF-8", b'{"cookie": "sid=\xc0\xafx"}', "UTF-8"),
            ("a list", b'["sid=1"]', "JSON"),
            ("a text", json.dumps(secret).encode(), "JSON"),
        ]
        before = file_state()
        for name, data, word in cases:
            with self.subTest(name):
                status, _, body = push(data)
                self.assertEqual(status, 400)
                self.assertTrue(body["message"].startswith(COOKIE_PREFIX), body)
                self.assertIn(word, body["message"])
                self.assertNotIn("do-not-echo", body["message"])
                self.assertEqual(list(body), ["ok", "message"])
                self.assertEqual(file_state(), before)

    def test_a_body_shorter_than_declared_is_refused(self):
        # The client stops sending before the declared length: nothing is stored.
        before = file_state()
        with socket.create_connection(("127.0.0.1", STACK.port), timeout=10) as s:
            s.sendall(b"POST /auth/cookie HTTP/1.1\r\nHost: " + STACK.host + b"\r\nOrigin: " + EXTENSION.encode() +
                      b"\r\nContent-Length: 100\r\n\r\n" + json.dumps({"cookie": "a=b"}).encode())
            s.shutdown(socket.SHUT_WR)
            status, _, body = split_reply(b"".join(iter(lambda: s.recv(65536), b"")))
        self.assertEqual((status, json.loads(body)["message"]), ("HTTP/1.1 400 Bad Request", cookie_refused(BODY_INCOMPLETE)))
        self.assertEqual(file_state(), before)


class Storing(unittest.TestCase):
    """One story in order: the file is created, narrowed, replaced, and used by the next health check."""

    def test_push_store_and_use(self):
        self.assertFalse(COOKIE_FILE.parent.exists())
        self.assertEqual(health()[0], 503)  # no cookie file yet

        status, headers, body = push({"cookie": "\t " + COOKIE + " \r\n", "extra": 1},
                                     origin="edge-extension://" + EDGE_ID)
        self.assertEqual((status, body), (200, STORED))
        self.assertNotIn("Access-Control-Allow-Origin", headers)
        self.assertEqual(file_state(), (COOKIE.encode(), 0o600))
        self.assertEqual(health(), (200, health_reply(connected=True)))

        # A wider file left from earlier is narrowed; a wrong cookie takes effect at once.
        os.chmod(COOKIE_FILE, 0o644)
        self.assertEqual(push({"cookie": "sid=expired"})[:3:2], (200, STORED))
        self.assertEqual(file_state(), (b"sid=expired", 0o600))
        status, body = health()
        self.assertEqual((status, body["nadiroConnected"]), (503, False))

        # The largest body accepted is 32768 bytes; no temporary file is left behind.
        padding = 32768 - len(json.dumps({"cookie": COOKIE, "pad": ""}))
        data = json.dumps({"cookie": COOKIE, "pad": "x" * padding}).encode()
        self.assertEqual(len(data), 32768)
        self.assertEqual(push(data)[:3:2], (200, STORED))
        self.assertEqual(file_state(), (COOKIE.encode(), 0o600))
        self.assertEqual(health()[0], 200)
        self.assertEqual(os.listdir(COOKIE_FILE.parent), [COOKIE_FILE.name])

        status, _, body = push(data + b" ")
        self.assertEqual((status, body["message"]), (400, cookie_refused(COOKIE_LENGTH_INVALID)))
        self.assertEqual(file_state(), (COOKIE.encode(), 0o600))

    def test_connection_stays_usable_after_a_read_body(self):
        # A refusal after the body was read keeps the connection for the next request.
        conn = http.client.HTTPConnection("127.0.0.1", STACK.port, timeout=30)
        conn.request("POST", "/auth/cookie", body=json.dumps({"cookie": "no-equals"}),
                     headers={"Origin": EXTENSION})
        self.assertEqual(conn.getresponse().read().decode(), json.dumps(
            {"ok": False, "message": cookie_refused(COOKIE_FORM_INVALID)}, ensure_ascii=False))
        conn.request("GET", "/")
        self.assertEqual(conn.getresponse().status, 200)
        conn.close()


class WithoutAList(unittest.TestCase):
    """A connector whose settings list no extension refuses every push."""

    def test_every_push_is_refused(self):
        stack = Stack()
        try:
            cookie_file = stack.home / "pushed-cookie"
            for name, extra in [("key absent", ""), ("empty list", "allowed_extension_ids = []\n")]:
                with self.subTest(name):
                    stack.stop_connector()
                    stack.settings.write_text(stack.settings_text(extra))
                    stack.start_connector(NADIRO_COOKIE_FILE=str(cookie_file))
                    status, _, body = push({"cookie": COOKIE}, stack=stack)
                    self.assertEqual((status, body), (403, {
                        "ok": False, "message": cookie_refused(extension_not_listed(EXTENSION_ID))}))
                    self.assertFalse(cookie_file.exists())
                    # A web page's origin is still refused as before.
                    status, _, body = push({"cookie": COOKIE}, origin=ORIGIN, stack=stack)
                    self.assertEqual((status, body["message"]),
                                     (400, cookie_refused(NOT_FROM_EXTENSION)))
            # An empty id is a settings error: the connector does not start.
            stack.stop_connector()
            stack.settings.write_text(stack.settings_text(f'allowed_extension_ids = ["{EXTENSION_ID}", ""]\n'))
            run = subprocess.run([str(BIN_DIR / "nadiro_connector_server")], env=stack.env(),
                                 capture_output=True, text=True, timeout=30)
            self.assertEqual(run.returncode, 2)
            self.assertIn(str(stack.settings), run.stderr)
            self.assertIn("'allowed_extension_ids'", run.stderr)
            self.assertEqual(run.stdout, "")
        finally:
            stack.close()


if __name__ == "__main__":
    unittest.main()
