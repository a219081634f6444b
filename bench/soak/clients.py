"""The clients: threads that each keep one connection to the connector and
send a random mix of every route's requests, checking each reply; the draft
forms they send; and the running of a phase's clients."""

import http.client
import json
import random
import socket
import threading
import time
import urllib.parse
import uuid

from expected import (COOKIE_PREFIX, COOKIE_STORED, DRAFTS_ROUTE, EXPIRED, FAILURE_TEXT, MISSING_REQUEST_ID,
                      MISSING_SONG_OR_ARTIST, NOT_FOUND, busy, health_reply)
from harness import COOKIE
from test_drafts import multipart

from .faults import inject
from .fixture import ARTIST, EXTENSION_ORIGIN, MAX_RUNNING_JOBS, SELECTED, WEB_ORIGINS
from .oracle import (DRAFT_CALLS, HEALTH_CALLS, LATER_DRAFT_LABELS, SEARCH_CALLS, draft_outcome, health_outcome,
                     search_outcome)
from .reply_checks import (ESCAPED_NON_ASCII, error_envelope_problems, failure_of, header_problems,
                           job_entry_problems, keys_are, reason)

REPLY_TIMEOUT = 300      # seconds a client waits for one reply
JOB_BOUND = 150          # seconds after the faults stop by which every job must have ended
SEARCH_PATH = "/artist-search?name=" + urllib.parse.quote(ARTIST)

BUSY = busy(MAX_RUNNING_JOBS)
BUSY_REPLY = (503, {"ok": False, "message": BUSY,
                    "error": {"interface": DRAFTS_ROUTE, "httpStatus": 503, "message": BUSY}})
EXPIRED_REPLY = (404, {"ok": False, "message": EXPIRED})

# Small materials: the run is about the connector, not the stand-in's throughput.
_rng = random.Random(7)
AUDIO = bytes(_rng.getrandbits(8) for _ in range(24 << 10))
AUDIO_2 = bytes(_rng.getrandbits(8) for _ in range(12 << 10))
COVER = b"\x89PNG\r\n\x1a\n" + b"p" * 600
CONTRACT = b"%PDF-1.4\n" + b"c" * 300


def draft_form(title, two_tracks, song_name=True):
    files = [("audio", "soak.wav", AUDIO)] + ([("audio", "soak-2.wav", AUDIO_2)] if two_tracks else [])
    files += [("cover", "cover.png", COVER), ("contract", "contract.pdf", CONTRACT)]
    fields = {"songName": title if song_name else "", "albumName": "", "artist": ARTIST, "brand": "",
              "lyricist": ARTIST, "composer": ARTIST, "issueRemark": "soak", "lyricsMode": "",
              "selectedArtists": SELECTED, "audioCount": str(len(files) - 2), "languages": "9"}
    return multipart(fields.items(), files)


class Client(threading.Thread):
    def __init__(self, phase, index, port, seed):
        super().__init__(daemon=True)
        self.phase, self.index, self.port = phase, index, port
        self.rng = random.Random(seed)
        self.conn = None
        self.last = None  # what the previous reply answered, for a close that follows it
        self.serial = 0
        self.done_jobs = {}

    # -- the connection
    def ensure_connection(self):
        """Reuses the connection unless the server has closed it (a finding: it may only
        close after the refusals that expect_close handles)."""
        if self.conn is None:
            self.connect("first" if self.last is None else "after a failed request")
            return
        sock = self.conn.sock
        sock.settimeout(0)  # with a time-out set, recv would wait for data
        try:
            data = sock.recv(1, socket.MSG_PEEK)
        except BlockingIOError:
            return
        except OSError:
            data = b""
        finally:
            sock.settimeout(REPLY_TIMEOUT)
        if data:
            self.phase.violation("bytes nobody asked for", f"after {self.last}")
        else:
            self.phase.violation("server closed a kept-alive connection", f"after {self.last}")
        self.conn.close()
        self.connect("after an unexpected close")

    def connect(self, why):
        self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=REPLY_TIMEOUT)
        self.conn.connect()
        with self.phase.lock:
            self.phase.reconnects[why] += 1

    def expect_close(self):
        """After a refusal that left the body unread the server may close: wait for it to."""
        sock = self.conn.sock
        sock.settimeout(3)
        try:
            closed = sock.recv(1, socket.MSG_PEEK) == b""
        except (socket.timeout, OSError):
            closed = False
        sock.settimeout(REPLY_TIMEOUT)
        if closed:
            self.conn.close()
            self.connect("after a refusal")

    def call(self, route, method, path, body=None, headers=None, origin=None, requested=None):
        """One request on the kept-alive connection: (status, parsed body, t0, t1) or None."""
        headers = dict(headers or {})
        if origin is not None:
            headers["Origin"] = origin
        if requested is not None:
            headers["Access-Control-Request-Headers"] = requested
        self.ensure_connection()
        t0 = time.monotonic()
        try:
            self.conn.request(method, path, body=body, headers=headers)
            resp = self.conn.getresponse()
            raw = resp.read()
        except Exception as e:  # noqa: BLE001 - every way a reply can fail is a finding
            self.phase.violation(f"{route}: no well-formed reply", f"{type(e).__name__}: {e}")
            self.conn.close()
            self.conn = None
            self.count(route, "none")
            return None
        t1 = time.monotonic()
        self.last = f"{method} {path.split('?')[0]} {resp.status}"
        problems = []
        if resp.version != 11 or resp.reason != reason(resp.status):
            problems.append(f"status line {resp.version} {resp.status} {resp.reason!r}")
        problems += header_problems(resp.status, resp.getheaders(), raw, origin, requested)
        parsed = None
        if resp.status != 204:
            try:
                parsed = json.loads(raw.decode("utf-8"))
            except ValueError:
                problems.append(f"body is not JSON: {raw[:80]!r}")
            if ESCAPED_NON_ASCII.search(raw):
                problems.append("non-ASCII text written as \\u escapes")
        if problems:
            self.phase.violation(f"{route}: malformed reply", "; ".join(problems))
        return resp.status, parsed, t0, t1

    def count(self, route, status, judged=None):
        self.phase.count(route, status, judged)

    def wrong(self, route, status, body, want):
        self.phase.violation(f"{route}: unexpected reply", f"{status} {body} (wanted {want})")

    # -- the routes
    def health(self):
        origin = self.rng.choice([None] + WEB_ORIGINS)
        r = self.call("GET /health", "GET", self.rng.choice(["/health", "/health?x=1", "/health;x"]), origin=origin)
        if r is None:
            return
        status, body, t0, t1 = r
        if status == 200 and body == health_reply(connected=True):
            actual = ("ok", None)
        elif status == 503 and keys_are(body, ["ok", "nadiroConnected", "message", "error"]) \
                and body["nadiroConnected"] is False:
            envelope = {k: body[k] for k in ("ok", "message", "error")}
            for p in error_envelope_problems(None, envelope):
                self.wrong("GET /health", status, body, p)
            actual = failure_of(body)
        else:
            self.wrong("GET /health", status, body, "200 connected or 503 failed")
            self.count("GET /health", status)
            return
        judged = self.phase.judge("GET /health", HEALTH_CALLS, health_outcome, ("ok", None), actual, t0, t1)
        self.count("GET /health", status, judged)

    def search(self):
        r = self.call("GET /artist-search", "GET", SEARCH_PATH,
                      origin=self.rng.choice([None] + WEB_ORIGINS))
        if r is None:
            return
        status, body, t0, t1 = r
        if status == 200 and keys_are(body, ["ok", "requestedName", "candidates"]) and body["ok"] is True:
            n = len(body["candidates"])
            bad = [c for c in body["candidates"] if not (isinstance(c, dict) and len(c) == 11)]
            if bad or body["requestedName"] != ARTIST:
                self.wrong("GET /artist-search", status, body, "eleven keys per candidate")
            actual = ("ok", "empty" if n == 0 else "full" if n == self.phase.full_candidates else f"{n} candidates")
        elif keys_are(body, ["ok", "message"]) and body["ok"] is False and FAILURE_TEXT.fullmatch(body["message"]):
            iface, code, message = FAILURE_TEXT.fullmatch(body["message"]).groups()
            if int(code) != status:
                self.wrong("GET /artist-search", status, body, "the status inside the message")
            actual = ("fail", int(code), iface, message)
        else:
            self.wrong("GET /artist-search", status, body, "a search reply")
            self.count("GET /artist-search", status)
            return
        judged = self.phase.judge("GET /artist-search", SEARCH_CALLS, search_outcome, ("ok", "full"), actual, t0, t1)
        self.count("GET /artist-search", status, judged)

    def next_title(self):
        self.serial += 1
        return f"夜路{self.phase.tag}{self.index}-{self.serial}"

    def draft_now(self):
        route = "POST /drafts (at once)"
        content_type, payload = draft_form(self.next_title(), self.rng.random() < 0.3)
        origin = self.rng.choice([None] + WEB_ORIGINS)
        r = self.call(route, "POST", "/drafts", payload, {"Content-Type": content_type}, origin=origin)
        if r is None:
            return
        status, body, t0, t1 = r
        if status == 200 and keys_are(body, ["ok", "albumId"]) and body["ok"] is True \
                and type(body["albumId"]) is int:
            actual = ("ok", None)
        elif isinstance(body, dict) and body.get("ok") is False:
            # A service reply that was not JSON reports the service's status, 200 included.
            for p in error_envelope_problems(status, body):
                self.wrong(route, status, body, p)
            actual = failure_of(body)
        else:
            self.wrong(route, status, body, "a draft reply")
            self.count(route, status)
            return
        judged = self.phase.judge(route, DRAFT_CALLS, draft_outcome, ("ok", None), actual, t0, t1,
                                 LATER_DRAFT_LABELS)
        self.count(route, status, judged)

    def draft_job(self):
        route = "POST /drafts (job)"
        request_id = f"{self.phase.tag}-{self.index}-{self.serial + 1}"
        content_type, payload = draft_form(self.next_title(), self.rng.random() < 0.3)
        r = self.call(route, "POST", f"/drafts?requestId={request_id}", payload, {"Content-Type": content_type},
                      origin=self.rng.choice([None] + WEB_ORIGINS))
        if r is None:
            return
        status, body, t0, _ = r
        self.count(route, status)
        if (status, body) == BUSY_REPLY:
            # Refused before its body was read: the server may close.
            self.expect_close()
            self.expect_no_job(request_id, "a job refused as busy")
            return
        if (status, body) != (202, {"ok": True, "status": "processing", "requestId": request_id}):
            self.wrong(route, status, body, "202 processing")
            return
        with self.phase.lock:
            self.phase.jobs[request_id] = None
        while True:
            time.sleep(self.rng.uniform(0.1, 0.4))
            r = self.call("GET /draft-status (poll)", "GET", f"/draft-status?requestId={request_id}")
            if r is None:
                return
            status, entry, _, t1 = r
            self.count("GET /draft-status (poll)", status)
            if status != 200:
                self.wrong("GET /draft-status (poll)", status, entry, "200 with the job's entry")
                return
            for p in job_entry_problems(entry):
                self.wrong("GET /draft-status (poll)", status, entry, p)
            if entry.get("status") != "processing":
                break
            stopped = self.phase.stopped_at
            if stopped is not None and time.monotonic() > stopped + JOB_BOUND:
                self.phase.violation("job did not end", f"{request_id} still processing {JOB_BOUND} s after "
                                                       "the faults stopped")
                return
        actual = ("ok", None) if entry.get("status") == "success" else failure_of(entry)
        judged = self.phase.judge(route, DRAFT_CALLS, draft_outcome, ("ok", None), actual, t0, t1,
                                 LATER_DRAFT_LABELS)
        with self.phase.lock:
            self.phase.judged[judged] += 1
            self.phase.jobs[request_id] = entry
            self.phase.job_seconds.append(t1 - t0)
        self.phase.job_ended(request_id)
        self.done_jobs[request_id] = entry

    def lookup(self):
        route = "GET /draft-status"
        choice = self.rng.random()
        if choice < 0.4 and self.done_jobs:
            request_id = self.rng.choice(list(self.done_jobs))
            want = (200, self.done_jobs[request_id])  # an ended job's entry never changes
            path = f"/draft-status?requestId={request_id}"
            if self.phase.may_be_pushed_out(request_id):
                want = (want, EXPIRED_REPLY)
        elif choice < 0.7:
            path = f"/draft-status?requestId=never-{uuid.uuid4().hex[:8]}"
            want = (404, {"ok": False, "message": EXPIRED})
        else:
            path = self.rng.choice(["/draft-status", "/draft-status?requestId="])
            want = (400, {"ok": False, "message": MISSING_REQUEST_ID})
        r = self.call(route, "GET", path, origin=self.rng.choice([None, WEB_ORIGINS[0]]))
        if r is None:
            return
        status, body, _, _ = r
        self.count(route, status)
        if (status, body) != want and not (isinstance(want[0], tuple) and (status, body) in want):
            self.wrong(route, status, body, want)

    def preflight(self):
        requested = self.rng.choice([None, "", "content-type", "Content-Type, X-Requested-With"])
        path = self.rng.choice(["/drafts", "/health", "/auth/cookie", "/none"])
        origin = self.rng.choice([None, EXTENSION_ORIGIN, "null"] + WEB_ORIGINS)
        r = self.call("OPTIONS", "OPTIONS", path, origin=origin, requested=requested)
        if r is None:
            return
        status, body, _, _ = r
        self.count("OPTIONS", status)
        if status != 204:
            self.wrong("OPTIONS", status, body, 204)

    def push_cookie(self):
        route = "POST /auth/cookie"
        payload = json.dumps({"cookie": COOKIE}).encode()
        r = self.call(route, "POST", "/auth/cookie", payload, {"Content-Type": "application/json"},
                      origin=EXTENSION_ORIGIN)
        if r is None:
            return
        status, body, _, _ = r
        self.count(route, status)
        if (status, body) != (200, {"ok": True, "message": COOKIE_STORED}):
            self.wrong(route, status, body, "200 stored")

    def push_from_web_page(self):
        route = "POST /auth/cookie (web origin)"
        payload = json.dumps({"cookie": "sid=other; uid=2"}).encode()
        r = self.call(route, "POST", "/auth/cookie", payload, {"Content-Type": "application/json"},
                      origin=self.rng.choice(WEB_ORIGINS))
        if r is None:
            return
        status, body, _, _ = r
        self.count(route, status)
        if status != 400 or not keys_are(body, ["ok", "message"]) or not body["message"].startswith(COOKIE_PREFIX):
            self.wrong(route, status, body, "400 refused")
        self.expect_close()

    def refused_draft(self):
        route = "POST /drafts (refused)"
        request_id = f"refused-{self.index}-{uuid.uuid4().hex[:6]}"
        foreign = self.rng.random() < 0.5
        content_type, payload = draft_form(self.next_title(), False, song_name=False)
        origin = "https://evil.example" if foreign else self.rng.choice([None] + WEB_ORIGINS)
        r = self.call(route, "POST", f"/drafts?requestId={request_id}", payload, {"Content-Type": content_type},
                      origin=origin)
        if r is None:
            return
        status, body, _, _ = r
        self.count(route, status)
        if foreign:
            if status != 403 or error_envelope_problems(403, body, prefixed=False) \
                    or body["error"]["interface"] != DRAFTS_ROUTE:
                self.wrong(route, status, body, "403 with the origin refusal")
            self.expect_close()
        else:
            text = MISSING_SONG_OR_ARTIST
            want = {"ok": False, "message": text, "error": {"interface": DRAFTS_ROUTE, "httpStatus": 400,
                                                            "message": text}}
            if (status, body) == BUSY_REPLY:
                self.expect_close()  # refused as busy before the body was read
            elif (status, body) != (400, want):
                self.wrong(route, status, body, want)
        self.expect_no_job(request_id, "a refused request")

    def expect_no_job(self, request_id, after):
        r = self.call("GET /draft-status", "GET", f"/draft-status?requestId={request_id}")
        if r is not None:
            self.count("GET /draft-status", r[0])
            if r[0] != 404:
                self.wrong("GET /draft-status", r[0], r[1], f"404 after {after}")

    def abandoned_draft(self):
        """A page that goes away halfway through sending a draft, on a connection
        of its own: nobody is left to answer, and nothing of it may stay behind."""
        request_id = f"abandoned-{self.index}-{uuid.uuid4().hex[:6]}"
        content_type, payload = draft_form(self.next_title(), False)
        head = (f"POST /drafts?requestId={request_id} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                f"Content-Type: {content_type}\r\nContent-Length: {len(payload)}\r\n\r\n").encode()
        cut = self.rng.randrange(len(payload) // 4, len(payload) * 3 // 4)
        with socket.create_connection(("127.0.0.1", self.port), timeout=REPLY_TIMEOUT) as s:
            s.sendall(head + payload[:cut])
            time.sleep(self.rng.uniform(0, 0.3))
        self.count("POST /drafts (abandoned)", "none")
        self.expect_no_job(request_id, "an abandoned request")

    def default_get(self):
        r = self.call("GET other", "GET", self.rng.choice(["/", "/health/", "//health", "/x?y=1"]),
                      origin=self.rng.choice([None] + WEB_ORIGINS))
        if r is None:
            return
        self.count("GET other", r[0])
        if r[:2] != (200, health_reply()):
            self.wrong("GET other", r[0], r[1], "the default reply")

    def other_post(self):
        r = self.call("POST other", "POST", self.rng.choice(["/anything", "/auth/cookie/"]), b"{}",
                      {"Content-Type": "application/json"})
        if r is None:
            return
        self.count("POST other", r[0])
        if r[:2] != (404, {"ok": False, "message": NOT_FOUND}):
            self.wrong("POST other", r[0], r[1], "404 Not found")
        self.expect_close()

    ACTIONS = [("health", 14), ("search", 12), ("draft_now", 7), ("draft_job", 7), ("lookup", 8),
               ("preflight", 14), ("push_cookie", 8), ("push_from_web_page", 2), ("refused_draft", 3), ("abandoned_draft", 2),
               ("default_get", 5), ("other_post", 2)]

    def run(self):
        names = [a for a, _ in self.ACTIONS]
        weights = [w for _, w in self.ACTIONS]
        while not self.phase.stop.is_set():
            action = self.rng.choices(names, weights)[0]
            try:
                getattr(self, action)()
            except Exception as e:  # noqa: BLE001 - a broken check must not pass for a quiet client
                self.phase.violation(f"client failed in {action}", f"{type(e).__name__}: {e}")
                if self.conn is not None:
                    self.conn.close()
                    self.conn = None
        if self.conn is not None:
            self.conn.close()


def run_clients(phase, port, count, seconds, seed, stack=None):
    """Runs `count` clients for `seconds` (and, given the stack, replaces the
    stand-in's faults meanwhile); returns when every client has ended."""
    rng = random.Random(seed)
    phase.clients = count
    injector = None
    if stack is not None:
        injector = threading.Thread(target=inject, args=(phase, stack, random.Random(rng.random())), daemon=True)
        injector.start()
    clients = [Client(phase, i + 1, port, rng.random()) for i in range(count)]
    for c in clients:
        c.start()
    phase.stop.wait(seconds)
    phase.stopped_at = time.monotonic()
    phase.stop.set()
    if injector is not None:
        injector.join()
    for c in clients:
        c.join(JOB_BOUND + REPLY_TIMEOUT)
        if c.is_alive():
            phase.violation("client still waiting", f"client {c.index} after the bound")

