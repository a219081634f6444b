"""Bounds on what comes from outside, end to end: JSON nested past the reader's
bound (a form field, a service reply, the cookie route's body, the tool's
argument), a service reply past the size cap, a cookie file past its cap, and
redirects that would carry the session to another origin or to plain http.
Each case also checks that the connector lives on."""

import os
import socket
import subprocess
import threading
import time
import unittest
import uuid

from expected import (DRAFTS_ROUTE, HEALTH_LIST, HEALTH_ROUTE, NOT_JSON, TOOL_CREATE, cookie_file_too_large,
                      cookie_refused, failure_message, health_reply, invalid_argument, redirect_to_other_host,
                      redirect_to_plain_http, reply_too_large, tool_failure_line, too_deep)
from harness import BIN_DIR, COOKIE, Stack, sanitizer_of

STACK = None
TMP = None
TOOL = BIN_DIR / "nadiro_create_instrumental_draft"
RELEASE = '[release]\nartist = "测试艺人"\nsinger_id = "12345678"\ntitle = "夜航"\n'

DEPTH = 200000
TOO_DEEP = too_deep(256)
CONNECTED = health_reply(connected=True)


def setUpModule():
    global STACK, TMP
    STACK = Stack(extra_settings='allowed_extension_ids = ["abc"]\n' + RELEASE)
    TMP = STACK.root / "tmp"
    TMP.mkdir()
    STACK.start_connector(TMPDIR=str(TMP))


def tearDownModule():
    STACK.close()


def deep(depth=DEPTH):
    return "[" * depth + "]" * depth


def health():
    status, _, body = STACK.request("GET", "/health")
    return status, body


def failure(status, body):
    """(status, interface, httpStatus, message) of a GET /health failure."""
    return status, body["error"]["interface"], body["error"]["httpStatus"], body["error"]["message"]


class Base(unittest.TestCase):
    def setUp(self):
        if STACK.connector.poll() is not None:  # an earlier case killed it: keep the failure to that case
            STACK.stop_connector()
            STACK.start_connector(TMPDIR=str(TMP))
        STACK.reset()
        STACK.cookie_file.write_text(COOKIE + "\n")

    def tearDown(self):
        # Whatever happened, the connector still serves.
        STACK.reset()
        STACK.cookie_file.write_text(COOKIE + "\n")
        self.assertIsNone(STACK.connector.poll(), "the connector died")
        self.assertEqual(health(), (200, CONNECTED))


class NestedJson(Base):
    def test_deep_artist_choice_is_refused_and_its_request_cleaned_up(self):
        selected = ('[{"requested_name": "林夜", "singer_id": "880001", "singer_pic": '
                    + deep() + "}]")
        boundary = "----WebKitFormBoundary" + uuid.uuid4().hex[:16]
        fields = {"songName": "夜路", "artist": "林夜", "selectedArtists": selected}
        body = b"".join(f'--{boundary}\r\nContent-Disposition: form-data; name="{k}"\r\n\r\n{v}\r\n'.encode()
                        for k, v in fields.items()) + f"--{boundary}--\r\n".encode()
        status, _, reply = STACK.request("POST", "/drafts", body=body,
                                         headers={"Content-Type": f"multipart/form-data; boundary={boundary}"})
        self.assertEqual(status, 400)
        self.assertEqual(reply["message"], failure_message(DRAFTS_ROUTE, 400, TOO_DEEP))
        self.assertEqual(reply["error"], {"interface": DRAFTS_ROUTE, "httpStatus": 400, "message": TOO_DEEP})
        # Refused before anything was uploaded or written.
        self.assertEqual([e["path"] for e in STACK.journal()], ["/legal/index"])
        deadline = time.time() + 10
        while any(n.startswith("gadri-nadiro-") for n in os.listdir(TMP)) and time.time() < deadline:
            time.sleep(0.05)
        self.assertEqual([n for n in os.listdir(TMP) if n.startswith("gadri-nadiro-")], [])

    def test_deep_service_reply_reads_as_no_json(self):
        STACK.faults({"GET /legal/new-issue/list": {"nested": DEPTH}})
        self.assertEqual(failure(*health()), (503, HEALTH_LIST, 200, NOT_JSON))

    def test_deep_cookie_push_is_refused(self):
        body = ('{"cookie": ' + deep(16000) + "}").encode()
        status, _, reply = STACK.request("POST", "/auth/cookie", body=body,
                                         headers={"Origin": "chrome-extension://abc",
                                                  "Content-Type": "application/json"})
        self.assertEqual((status, reply["message"]), (400, cookie_refused(TOO_DEEP)))
        self.assertEqual(STACK.cookie_file.read_text(), COOKIE + "\n")

    def test_the_tool_refuses_deep_json_and_ends_with_a_message(self):
        ids = '{"audio": 1, "cover": 2, "contract": 4}'
        cases = [
            # A reply nested deep would be copied into the trace file.
            ({"POST /legal/albumsApi": {"nested": DEPTH}}, ids,
             failure_message(TOOL_CREATE, 200, NOT_JSON)),
            ({}, '{"audio": ' + deep(60000) + ', "cover": 2, "contract": 4}', invalid_argument(TOO_DEEP)),
        ]
        for faults, argument, message in cases:
            with self.subTest(message=message):
                STACK.reset()
                STACK.faults(faults)
                work = STACK.root / f"tool-{uuid.uuid4().hex[:8]}"
                work.mkdir()
                proc = subprocess.run([str(TOOL), argument], env=STACK.env(), cwd=work, capture_output=True,
                                      text=True, timeout=60)
                self.assertEqual(proc.returncode, 1, proc.stderr)
                self.assertEqual(proc.stderr, tool_failure_line(message))


def peak_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM")


class Sizes(Base):
    def test_reply_past_the_cap_fails_without_being_kept(self):
        STACK.faults({"GET /legal/new-issue/list": {"size": 128 << 20}})
        status, body = health()
        peak = peak_rss_kib(STACK.connector.pid)
        with self.subTest("peak memory"):
            sanitizer = sanitizer_of(STACK.connector.pid)
            if sanitizer:
                self.skipTest(f"peak of {peak // 1024} MiB not held to the 96 MiB budget: "
                              f"the connector is built with {sanitizer}, whose own memory counts in it")
            # Holding the reply would have taken 128 MiB at least.
            self.assertLess(peak, 96 * 1024)
        status, interface, http_status, message = failure(status, body)
        self.assertEqual((status, interface, http_status), (503, HEALTH_ROUTE, 503))
        self.assertIn(reply_too_large(f"https://127.0.0.1:{STACK.sim_port}/legal/new-issue/list", 16), message)

    def test_cookie_file_past_the_cap_is_not_read(self):
        STACK.cookie_file.write_text("sid=1; pad=" + "x" * (64 * 1024))
        self.assertEqual(failure(*health()), (
            503, HEALTH_ROUTE, 503, cookie_file_too_large(STACK.cookie_file, 64)))
        self.assertEqual(STACK.journal(), [])


class PlainListener:
    """A plain-http listener that records the header names of what reaches it
    (never the values: they may be the session)."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen()
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.received = []
        self.running = True
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while self.running:
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            with conn:
                conn.settimeout(5)
                data = b""
                while b"\r\n\r\n" not in data:
                    chunk = conn.recv(65536)
                    if not chunk:
                        break
                    data += chunk
                head = data.decode("latin-1").split("\r\n")
                self.received.append([line.split(":", 1)[0] for line in head[1:] if ":" in line])
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}")

    def close(self):
        self.running = False
        self.thread.join()
        self.sock.close()


class Redirects(Base):
    def test_redirects_away_from_the_service_origin_are_refused(self):
        listener = PlainListener()
        self.addCleanup(listener.close)
        foreign = f"https://localhost:{STACK.sim_port}"
        plain = f"http://127.0.0.1:{listener.port}"
        cases = [
            ("GET /legal/index", foreign, redirect_to_other_host),
            ("GET /legal/new-issue/list", foreign, redirect_to_other_host),
            ("GET /legal/index", plain, redirect_to_plain_http),
            ("GET /legal/new-issue/list", plain, redirect_to_plain_http),
        ]
        for op, target, refusal in cases:
            with self.subTest(op=op, target=target):
                STACK.reset()
                STACK.faults({op: {"redirect": target + "/legal/index?token=leak", "times": 1}})
                status, body = health()
                # Nothing reached the foreign target, least of all the session.
                self.assertEqual([e["host"] for e in STACK.journal() if not e["host"].startswith("127.0.0.1")], [])
                self.assertEqual(listener.received, [])
                status, interface, http_status, message = failure(status, body)
                self.assertEqual((status, interface, http_status), (503, HEALTH_ROUTE, 503))
                self.assertIn(refusal(target), message)
                self.assertNotIn("token=leak", message)
                self.assertNotIn("/legal/index?", message)

    def test_same_origin_redirects_are_followed(self):
        cases = [("/legal/index", ""),
                 ("/legal/new-issue/list", "scene=manage&load=album&tab=apply&state=1&page=1&limit=1")]
        for path, query in cases:
            with self.subTest(path=path):
                STACK.reset()
                target = f"https://127.0.0.1:{STACK.sim_port}{path}?again=1"
                STACK.faults({f"GET {path}": {"redirect": target, "times": 1}})
                self.assertEqual(health(), (200, CONNECTED))
                hops = [e for e in STACK.journal() if e["path"] == path]
                self.assertEqual([e["query"] for e in hops], [query, "again=1"])
                self.assertEqual([dict(e["headers"])["Cookie"] for e in hops], [COOKIE, COOKIE])

if __name__ == "__main__":
    unittest.main()
