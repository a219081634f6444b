#!/usr/bin/env python3
"""Soak run: many kept-alive clients over every route of the connector
executable while the stand-in misbehaves at random.

    python3 bench/soak.py [--seconds 600] [--clients 32] [--seed N] [--no-extension-list]
                          [--warm-up 10] [--heaptrack RAW]

Starts the stand-in and the connector with settings of their own (the
connector's TMPDIR is a private folder, so that leftover request directories
can be counted). Each client is a thread with one http.client connection,
reused for every request and opened anew only when the server has closed it.
The clients ask for the health check, artist searches, drafts at once and as
jobs (polled until they end), job lookups, preflights, cookie pushes from the
listed extension, a few requests that must be refused and a few drafts whose
sender goes away halfway through the body (on a connection of their own).
Meanwhile the stand-in's faults are replaced every few seconds through its
control route: delays, 4xx/5xx statuses, HTML instead of JSON, refusals,
redirects, dropped connections, uploads cut off midway and corrupted on the
way. The baseline of threads and RSS is taken after a warm-up of fault-free
load by every client.

Checks, each failure counted as a violation (non-zero exit):
  - every reply is valid HTTP/1.1 with the full header set of the reply
    writer, in order, and a JSON body of the route's shape;
  - every status and outcome is one the faults in force while the request ran
    allow: exact (status, interface, message) where one set of faults covered
    the whole request, the outcomes any mix of the sets in force allows where
    the faults changed under it;
  - the server closes a connection only after a refusal that leaves the body
    unread, and never sends bytes nobody asked for;
  - a draft whose sender goes away halfway leaves no job, and so does a job
    refused as busy (503, past the connector's bound of running jobs);
  - every job reaches success or error, within a bound after the faults stop,
    and its entry never changes after that, until it is pushed out (404) by
    the connector's bound of finished entries;
  - no gadri-nadiro-* request directory is left at the end;
  - the connector's threads and RSS come back to their baseline after a quiet
    period, it is still running, and it printed nothing but its start line.

--no-extension-list leaves `allowed_extension_ids` out of the settings, for
builds whose settings reader does not know the key yet. --heaptrack RAW
records the connector's heap (heaptrack's preload library, raw data into RAW;
read it with heaptrack_interpret and heaptrack_print).
"""

import argparse
import collections
import email.utils
import http
import http.client
import json
import os
import pathlib
import random
import re
import signal
import socket
import sys
import threading
import time
import uuid

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
os.environ.setdefault("GADRI_BIN_DIR", str(ROOT / "build" / "bin"))
import harness  # noqa: E402
from harness import COOKIE, Stack  # noqa: E402

MODE = "new-issue-draft-only-v9-login-sync"
WEB_ORIGINS = ["https://gadri.example", "https://www.gadri.example"]
EXTENSION_ID = "ghijklmnopabcdefghijklmnopabcdef"
EXTENSION_ORIGIN = f"chrome-extension://{EXTENSION_ID}"
ARTIST = "林夜"
SELECTED = json.dumps([{"requested_name": ARTIST, "singer_id": "880001", "singer_name": ARTIST,
                        "singer_pic": "https://img.example/880001.jpg"}], ensure_ascii=False)
COOKIE_STORED = "Nadiro 登录状态已同步到本机连接器"
COOKIE_PREFIX = "无法同步 Nadiro 登录状态："
NOT_JSON = "接口返回为空或非 JSON，请重新登录 Nadiro 后更新 Cookie"
LOGIN_LOST = "Nadiro 登录状态失效"
HEALTH_LIST = "GET /health → Nadiro /legal/new-issue/list"
MAX_RUNNING_JOBS = 4     # jobs the connector runs at once; a further one is refused as busy
MAX_FINISHED_JOBS = 1000  # finished entries the connector keeps, oldest out first
BUSY = f"已有 {MAX_RUNNING_JOBS} 个草稿任务正在进行，请等其中一个完成后再提交"
BUSY_REPLY = (503, {"ok": False, "message": BUSY,
                    "error": {"interface": "POST /drafts", "httpStatus": 503, "message": BUSY}})
EXPIRED = (404, {"ok": False, "message": "requestId 不存在或已过期"})

REPLY_TIMEOUT = 300      # seconds a client waits for one reply
JOB_BOUND = 150          # seconds after the faults stop by which every job must have ended
QUIET_BOUND = 30         # seconds the connector gets to let its threads go
# Bytes over the baseline that the final RSS may keep. glibc gives threads
# malloc arenas of their own (up to 8 per core) and keeps what is freed in
# them; under the faults' longer waits more threads overlap and the arenas'
# high-water marks rise a little further after the baseline. A leak of a
# kilobyte per request goes well past this within the run.
RSS_TOLERANCE = 32 << 20
HEALTH_TIMEOUT = 15      # the health check's wait for the pending list
HEAPTRACK_PRELOAD = "/usr/lib/heaptrack/libheaptrack_preload.so"

# Service operations as the stand-in names them in its fault table.
LANDING = "GET /legal/index"
LIST = "GET /legal/new-issue/list"
SINGER = "GET /legal/new-issue/singer-query"
TOKEN = "GET /file/getCosToken"
STORE = "PUT cos"
SAVE = "POST /legal/upload/saveFile"
DETAIL = "GET /legal/new-issue/detail"
CREATE = "POST /legal/new-issue/create"
UPDATE = "POST /legal/new-issue/update"
OPS = [LANDING, LIST, SINGER, TOKEN, STORE, SAVE, DETAIL, CREATE, UPDATE]
# A path that redirects to itself in every fault set, so that a call sent
# there loops until the client gives up, even when the faults change meanwhile.
LOOP = {"GET /legal/loop": {"redirect": "/legal/loop"}}
# The service calls of each route, in the order in which a run first makes them.
HEALTH_CALLS = [LANDING, LIST]
SEARCH_CALLS = [LANDING, SINGER]
DRAFT_CALLS = [LANDING, TOKEN, STORE, SAVE, LIST, DETAIL, CREATE, UPDATE]
# Names under which the pipeline reports a reply that is not JSON: the first
# call of each operation, and further calls of it made under another name
# (the read of the new draft), which meet a fault only when it came mid-run.
DRAFT_LABELS = {LIST: "Nadiro /legal/new-issue/list", DETAIL: "Nadiro /legal/new-issue/detail",
                CREATE: "创建专辑", UPDATE: "保存授权信息"}
LATER_DRAFT_LABELS = {"Nadiro /legal/new-issue/detail": "读取新草稿"}

# Small materials: the run is about the connector, not the stand-in's throughput.
_rng = random.Random(7)
AUDIO = bytes(_rng.getrandbits(8) for _ in range(24 << 10))
AUDIO_2 = bytes(_rng.getrandbits(8) for _ in range(12 << 10))
COVER = b"\x89PNG\r\n\x1a\n" + b"p" * 600
CONTRACT = b"%PDF-1.4\n" + b"c" * 300

REASONS = {413: "Content Too Large", 422: "Unprocessable Content"}


def reason(status):
    if status in REASONS:
        return REASONS[status]
    try:
        return http.HTTPStatus(status).phrase
    except ValueError:
        return ""


# ----------------------------------------------------------------- faults

def random_fault(rng, op):
    """One fault for one operation, and its kind for the summary."""
    kinds = ["delay", "status", "html", "drop", "redirect", "refuse"]
    if op == STORE:
        # A store that answers 200 with HTML or JSON took nothing, yet the
        # outcome would hang on what earlier runs stored under the same key.
        kinds = ["delay", "status", "drop", "redirect", "cut", "corrupt"]
    if op == LIST and rng.random() < 0.08:
        return "long delay", {"delay": HEALTH_TIMEOUT + 2}
    kind = rng.choice(kinds)
    if kind == "delay":
        return kind, {"delay": round(rng.uniform(0.1, 2.5), 2)}
    if kind == "status":
        return kind, {"status": rng.choice([500, 502, 503, 504, 401, 429])}
    if kind == "html":
        return kind, rng.choice([{"html": True}, {"html": True, "status": 502}])
    if kind == "drop":
        return kind, {"drop": True}
    if kind == "redirect":
        # To a path the service does not have (404 HTML), or into the loop.
        # The store's redirects stay on the store's host, which answers them
        # all as uploads: they end in a failed upload either way.
        return kind, {"redirect": rng.choice(["/legal/moved", "/legal/loop"])}
    if kind == "refuse":
        refusal = {"code": rng.choice([1, 7, 403])}
        if rng.random() < 0.5:
            refusal["message"] = "模拟拒绝"
        return kind, {"refuse": refusal}
    if kind == "cut":
        return "dropped mid-upload", {"cut_after": rng.choice([0, 1024, 8000])}
    return kind, {"corrupt": True}


def random_faults(rng):
    """A set of faults for the next few seconds: none about a third of the time."""
    r = rng.random()
    if r < 0.3:
        return {}, []
    faults, kinds = {}, []
    for op in rng.sample(OPS, 1 if r < 0.8 else 2):
        kind, fault = random_fault(rng, op)
        faults[op] = fault
        kinds.append(kind)
    return faults, kinds


def redirect_loops(op, fault):
    return op == STORE or fault["redirect"] == "/legal/loop"


# Outcomes: ("ok", detail) or ("fail", status, interface, message or None for any).
def health_outcome(op, f):
    """What a health check ends with when the call `op` meets fault f; None: it goes through."""
    down = ("fail", 503, "GET /health", None)
    if "delay" in f:
        return down if op == LIST and f["delay"] >= HEALTH_TIMEOUT else None
    if op == LANDING or "drop" in f:
        return down
    if "redirect" in f:
        return down if redirect_loops(op, f) else ("fail", 404, HEALTH_LIST, LOGIN_LOST)
    if "html" in f:
        status = f.get("status", 200)
        return ("fail", status, HEALTH_LIST, LOGIN_LOST if 400 <= status <= 599 else NOT_JSON)
    if "refuse" in f:
        return ("fail", 401, HEALTH_LIST, f["refuse"].get("message") or "Nadiro 拒绝 Cookie")
    return ("fail", f["status"], HEALTH_LIST, LOGIN_LOST)


def search_outcome(op, f):
    if "delay" in f:
        return None
    down = ("fail", 503, "GET /artist-search", None)
    if op == LANDING or "drop" in f:
        return down
    label = f"艺人查询（{ARTIST}）"
    if "redirect" in f:
        return down if redirect_loops(op, f) else ("fail", 404, label, NOT_JSON)
    if "html" in f:
        return ("fail", f.get("status", 200), label, NOT_JSON)
    # A JSON refusal of the search is read as a search without records.
    return ("ok", "empty")


def draft_outcome(op, f):
    if "delay" in f:
        return None
    if op in DRAFT_LABELS and "html" in f:
        return ("fail", f.get("status", 200), DRAFT_LABELS[op], NOT_JSON)
    if op in DRAFT_LABELS and "redirect" in f and not redirect_loops(op, f):
        return ("fail", 404, DRAFT_LABELS[op], NOT_JSON)
    return ("fail", 400, "POST /drafts", None)


def possible_outcomes(calls, outcome, candidates, success):
    """Every outcome that some choice among the candidate faults of each call allows."""
    found = set()
    for op in calls:
        passes = False
        for fault in candidates.get(op, [None]):
            result = outcome(op, fault) if fault else None
            if result is None:
                passes = True
            else:
                found.add(result)
        if not passes:
            return found
    found.add(success)
    return found


def outcome_matches(actual, possible):
    for p in possible:
        if p[0] != actual[0]:
            continue
        if p[0] == "ok" and p == actual:
            return True
        if p[0] == "fail" and p[1:3] == actual[1:3] and (p[3] is None or p[3] == actual[3]):
            return True
    return False


class Timeline:
    """The fault sets in force, each with the span in which the stand-in may have applied it."""

    def __init__(self):
        self.lock = threading.Lock()
        self.epochs = [[0.0, None, {}]]  # [start, end or None, faults]: none until the first set

    def begin(self, sent, faults):
        with self.lock:
            self.epochs.append([sent, None, faults])

    def applied(self, answered):
        """The control request that started the newest set was answered: the one before ends."""
        with self.lock:
            if len(self.epochs) >= 2:
                self.epochs[-2][1] = answered

    def during(self, t0, t1):
        with self.lock:
            return [e[2] for e in self.epochs if e[0] <= t1 and (e[1] is None or e[1] >= t0)]


def candidates_of(fault_sets):
    out = {}
    for op in OPS:
        seen = []
        for faults in fault_sets:
            f = faults.get(op)
            if f not in seen:
                seen.append(f)
        out[op] = seen
    return out


# ------------------------------------------------------------ reply checks

DATE = re.compile(r"(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                  r"\d{4} \d\d:\d\d:\d\d GMT")
FAILURE_TEXT = re.compile(r"(.*) 失败（HTTP (\d+)）：(.*)", re.S)
ESCAPED_NON_ASCII = re.compile(rb"\\u(?!00[0-7])[0-9a-fA-F]{4}")


def header_problems(status, headers, raw, origin, requested):
    problems = []
    names = [k for k, _ in headers]
    allowed = origin in WEB_ORIGINS
    expected = (["Server", "Date", "Content-Type"] + (["Access-Control-Allow-Origin", "Vary"] if allowed else [])
                + ["Access-Control-Allow-Methods", "Access-Control-Allow-Headers", "Access-Control-Max-Age",
                   "Access-Control-Allow-Private-Network", "Private-Network-Access-ID", "Private-Network-Access-Name",
                   "Content-Length"])
    if names != expected:
        return [f"headers {names}"]
    h = dict(headers)
    server = h["Server"].split(" ")
    if len(server) != 2 or server[0] != "GadriNadiroConnector/3" or not server[1]:
        problems.append(f"Server {h['Server']!r}")
    if not DATE.fullmatch(h["Date"]) or abs(email.utils.parsedate_to_datetime(h["Date"]).timestamp()
                                            - time.time()) > 300:
        problems.append(f"Date {h['Date']!r}")
    fixed = {"Content-Type": "application/json; charset=utf-8",
             "Access-Control-Allow-Methods": "GET, POST, OPTIONS",
             "Access-Control-Allow-Headers": requested or "Content-Type",
             "Access-Control-Max-Age": "600", "Access-Control-Allow-Private-Network": "true",
             "Private-Network-Access-ID": "47:61:64:72:69:01",
             "Private-Network-Access-Name": "gadri-nadiro-connector", "Content-Length": str(len(raw))}
    if allowed:
        fixed.update({"Access-Control-Allow-Origin": origin, "Vary": "Origin"})
    problems += [f"{k} {h[k]!r}" for k, v in fixed.items() if h[k] != v]
    if status == 204 and raw:
        problems.append("a body with 204")
    return problems


def keys_are(body, keys):
    return isinstance(body, dict) and list(body) == keys


def error_envelope_problems(status, body, prefixed=True):
    """A failure body with `error`: the reply's status and the composed message agree with it."""
    if not keys_are(body, ["ok", "message", "error"]) or body["ok"] is not False:
        return [f"failure body {body}"]
    err = body["error"]
    if not keys_are(err, ["interface", "httpStatus", "message"]) or type(err["httpStatus"]) is not int:
        return [f"error object {err}"]
    text = f"{err['interface']} 失败（HTTP {err['httpStatus']}）：{err['message']}" if prefixed else err["message"]
    problems = []
    if body["message"] != text:
        problems.append(f"message {body['message']!r} does not match its error object")
    if status is not None and err["httpStatus"] != status:
        problems.append(f"httpStatus {err['httpStatus']} in a {status} reply")
    return problems


def job_entry_problems(entry):
    if entry == {"status": "processing"}:
        return []
    if keys_are(entry, ["status", "ok", "albumId"]):
        ok = entry["status"] == "success" and entry["ok"] is True and type(entry["albumId"]) is int
        return [] if ok else [f"success entry {entry}"]
    if isinstance(entry, dict) and entry.get("status") == "error":
        rest = dict(entry)
        del rest["status"]
        if list(entry)[0] != "status":
            return [f"error entry {entry}"]
        return error_envelope_problems(None, rest)
    return [f"job entry {entry}"]


def failure_of(body):
    try:
        err = body["error"]
        return ("fail", err["httpStatus"], err["interface"], err["message"])
    except (KeyError, TypeError):
        return ("fail", None, None, None)  # already reported as a malformed body


# ------------------------------------------------------------------ bodies

def multipart(fields, files):
    boundary = "----WebKitFormBoundary" + uuid.uuid4().hex[:16]
    out = []
    for name, value in fields.items():
        out.append(f'--{boundary}\r\nContent-Disposition: form-data; name="{name}"\r\n\r\n{value}\r\n'.encode())
    for name, filename, content in files:
        out.append(f'--{boundary}\r\nContent-Disposition: form-data; name="{name}"; filename="{filename}"\r\n'
                   f'Content-Type: application/octet-stream\r\n\r\n'.encode() + content + b"\r\n")
    out.append(f"--{boundary}--\r\n".encode())
    return f"multipart/form-data; boundary={boundary}", b"".join(out)


def draft_form(title, two_tracks, song_name=True):
    files = [("audio", "soak.wav", AUDIO)] + ([("audio", "soak-2.wav", AUDIO_2)] if two_tracks else [])
    files += [("cover", "cover.png", COVER), ("contract", "contract.pdf", CONTRACT)]
    fields = {"songName": title if song_name else "", "albumName": "", "artist": ARTIST, "brand": "",
              "lyricist": ARTIST, "composer": ARTIST, "issueRemark": "soak", "lyricsMode": "",
              "selectedArtists": SELECTED, "audioCount": str(len(files) - 2), "languages": "9"}
    return multipart(fields, files)


# ----------------------------------------------------------------- clients

class Soak:
    """One phase of the run: its clients' findings and counts."""

    def __init__(self, tag):
        self.tag = tag  # in titles and request ids, so that phases never share one
        self.timeline = Timeline()
        self.stop = threading.Event()
        self.stopped_at = None
        self.lock = threading.Lock()
        self.violations = []
        self.violation_count = collections.Counter()
        self.requests = collections.Counter()
        self.statuses = collections.defaultdict(collections.Counter)
        self.judged = collections.Counter()  # "exact" or "mixed"
        self.reconnects = collections.Counter()
        self.jobs = {}  # request id -> final entry, or None while running
        self.ended = 0  # jobs seen to end so far
        self.end_index = {}  # request id -> its place among the jobs seen to end
        self.clients = 0
        self.job_seconds = []
        self.fault_kinds = collections.Counter()
        self.fault_ops = collections.Counter()
        self.epochs = 0
        self.clean_epochs = 0
        self.full_candidates = None

    def violation(self, what, detail):
        with self.lock:
            self.violation_count[what] += 1
            if len(self.violations) < 60:
                self.violations.append(f"{what}: {detail}")

    def count(self, route, status, judged=None):
        with self.lock:
            self.requests[route] += 1
            self.statuses[route][status] += 1
            if judged:
                self.judged[judged] += 1

    def job_ended(self, request_id):
        with self.lock:
            self.end_index[request_id] = self.ended
            self.ended += 1

    def may_be_pushed_out(self, request_id):
        """The connector keeps MAX_FINISHED_JOBS finished entries, oldest out
        first. The clients see jobs end in nearly the connector's order: a job
        that ended after another may be seen first only while both ran at
        once, which no more jobs than clients do."""
        with self.lock:
            index = self.end_index.get(request_id)
            return index is not None and self.ended - index - 1 >= MAX_FINISHED_JOBS - self.clients

    def judge(self, route, calls, outcome_fn, success, actual, t0, t1, later_labels=None):
        fault_sets = self.timeline.during(t0, t1)
        possible = possible_outcomes(calls, outcome_fn, candidates_of(fault_sets), success)
        if len(fault_sets) > 1 and later_labels:
            possible |= {("fail", p[1], later_labels[p[2]], p[3]) for p in possible
                         if p[0] == "fail" and p[2] in later_labels}
        if not outcome_matches(actual, possible):
            self.violation(f"{route}: outcome not allowed by the faults in force",
                           f"got {actual}, allowed {sorted(possible, key=str)}, faults {fault_sets}")
        return "exact" if len(fault_sets) == 1 else "mixed"


class Client(threading.Thread):
    def __init__(self, soak, index, port, seed):
        super().__init__(daemon=True)
        self.soak, self.index, self.port = soak, index, port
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
            self.soak.violation("bytes nobody asked for", f"after {self.last}")
        else:
            self.soak.violation("server closed a kept-alive connection", f"after {self.last}")
        self.conn.close()
        self.connect("after an unexpected close")

    def connect(self, why):
        self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=REPLY_TIMEOUT)
        self.conn.connect()
        with self.soak.lock:
            self.soak.reconnects[why] += 1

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
            self.soak.violation(f"{route}: no well-formed reply", f"{type(e).__name__}: {e}")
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
            self.soak.violation(f"{route}: malformed reply", "; ".join(problems))
        return resp.status, parsed, t0, t1

    def count(self, route, status, judged=None):
        self.soak.count(route, status, judged)

    def wrong(self, route, status, body, want):
        self.soak.violation(f"{route}: unexpected reply", f"{status} {body} (wanted {want})")

    # -- the routes
    def health(self):
        origin = self.rng.choice([None] + WEB_ORIGINS)
        r = self.call("GET /health", "GET", self.rng.choice(["/health", "/health?x=1", "/health;x"]), origin=origin)
        if r is None:
            return
        status, body, t0, t1 = r
        if status == 200 and body == {"ok": True, "nadiroConnected": True, "mode": MODE}:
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
        judged = self.soak.judge("GET /health", HEALTH_CALLS, health_outcome, ("ok", None), actual, t0, t1)
        self.count("GET /health", status, judged)

    def search(self):
        r = self.call("GET /artist-search", "GET", "/artist-search?name=%E6%9E%97%E5%A4%9C",
                      origin=self.rng.choice([None] + WEB_ORIGINS))
        if r is None:
            return
        status, body, t0, t1 = r
        if status == 200 and keys_are(body, ["ok", "requestedName", "candidates"]) and body["ok"] is True:
            n = len(body["candidates"])
            bad = [c for c in body["candidates"] if not (isinstance(c, dict) and len(c) == 11)]
            if bad or body["requestedName"] != ARTIST:
                self.wrong("GET /artist-search", status, body, "eleven keys per candidate")
            actual = ("ok", "empty" if n == 0 else "full" if n == self.soak.full_candidates else f"{n} candidates")
        elif keys_are(body, ["ok", "message"]) and body["ok"] is False and FAILURE_TEXT.fullmatch(body["message"]):
            iface, code, message = FAILURE_TEXT.fullmatch(body["message"]).groups()
            if int(code) != status:
                self.wrong("GET /artist-search", status, body, "the status inside the message")
            actual = ("fail", int(code), iface, message)
        else:
            self.wrong("GET /artist-search", status, body, "a search reply")
            self.count("GET /artist-search", status)
            return
        judged = self.soak.judge("GET /artist-search", SEARCH_CALLS, search_outcome, ("ok", "full"), actual, t0, t1)
        self.count("GET /artist-search", status, judged)

    def next_title(self):
        self.serial += 1
        return f"夜路{self.soak.tag}{self.index}-{self.serial}"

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
        judged = self.soak.judge(route, DRAFT_CALLS, draft_outcome, ("ok", None), actual, t0, t1,
                                 LATER_DRAFT_LABELS)
        self.count(route, status, judged)

    def draft_job(self):
        route = "POST /drafts (job)"
        request_id = f"{self.soak.tag}-{self.index}-{self.serial + 1}"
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
        with self.soak.lock:
            self.soak.jobs[request_id] = None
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
            stopped = self.soak.stopped_at
            if stopped is not None and time.monotonic() > stopped + JOB_BOUND:
                self.soak.violation("job did not end", f"{request_id} still processing {JOB_BOUND} s after "
                                                       "the faults stopped")
                return
        actual = ("ok", None) if entry.get("status") == "success" else failure_of(entry)
        judged = self.soak.judge(route, DRAFT_CALLS, draft_outcome, ("ok", None), actual, t0, t1,
                                 LATER_DRAFT_LABELS)
        with self.soak.lock:
            self.soak.judged[judged] += 1
            self.soak.jobs[request_id] = entry
            self.soak.job_seconds.append(t1 - t0)
        self.soak.job_ended(request_id)
        self.done_jobs[request_id] = entry

    def lookup(self):
        route = "GET /draft-status"
        choice = self.rng.random()
        if choice < 0.4 and self.done_jobs:
            request_id = self.rng.choice(list(self.done_jobs))
            want = (200, self.done_jobs[request_id])  # an ended job's entry never changes
            path = f"/draft-status?requestId={request_id}"
            if self.soak.may_be_pushed_out(request_id):
                want = (want, EXPIRED)
        elif choice < 0.7:
            path = f"/draft-status?requestId=never-{uuid.uuid4().hex[:8]}"
            want = (404, {"ok": False, "message": "requestId 不存在或已过期"})
        else:
            path = self.rng.choice(["/draft-status", "/draft-status?requestId="])
            want = (400, {"ok": False, "message": "缺少 requestId 参数"})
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
                    or body["error"]["interface"] != "POST /drafts":
                self.wrong(route, status, body, "403 with the origin refusal")
            self.expect_close()
        else:
            text = "缺少歌名或艺人"
            want = {"ok": False, "message": text, "error": {"interface": "POST /drafts", "httpStatus": 400,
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
        if r[:2] != (200, {"ok": True, "mode": MODE}):
            self.wrong("GET other", r[0], r[1], "the default reply")

    def other_post(self):
        r = self.call("POST other", "POST", self.rng.choice(["/anything", "/auth/cookie/"]), b"{}",
                      {"Content-Type": "application/json"})
        if r is None:
            return
        self.count("POST other", r[0])
        if r[:2] != (404, {"ok": False, "message": "Not found"}):
            self.wrong("POST other", r[0], r[1], "404 Not found")
        self.expect_close()

    ACTIONS = [("health", 14), ("search", 12), ("draft_now", 7), ("draft_job", 7), ("lookup", 8),
               ("preflight", 14), ("push_cookie", 8), ("push_from_web_page", 2), ("refused_draft", 3), ("abandoned_draft", 2),
               ("default_get", 5), ("other_post", 2)]

    def run(self):
        names = [a for a, _ in self.ACTIONS]
        weights = [w for _, w in self.ACTIONS]
        while not self.soak.stop.is_set():
            action = self.rng.choices(names, weights)[0]
            try:
                getattr(self, action)()
            except Exception as e:  # noqa: BLE001 - a broken check must not pass for a quiet client
                self.soak.violation(f"client failed in {action}", f"{type(e).__name__}: {e}")
                if self.conn is not None:
                    self.conn.close()
                    self.conn = None
        if self.conn is not None:
            self.conn.close()


# ------------------------------------------------------------- the process

def proc_status(pid):
    fields = harness.proc_status(pid)
    return int(fields["Threads"]), int(fields["VmRSS"].split()[0]) << 10


def request_dirs(tmp):
    return [p for p in os.listdir(tmp) if p.startswith("gadri-nadiro-")]


class Monitor(threading.Thread):
    def __init__(self, pid, tmp):
        super().__init__(daemon=True)
        self.pid, self.tmp = pid, tmp
        self.peak_threads = self.peak_rss = self.peak_dirs = 0
        self.halt = threading.Event()

    def run(self):
        while not self.halt.wait(0.5):
            try:
                threads, rss = proc_status(self.pid)
            except OSError:
                return
            self.peak_threads = max(self.peak_threads, threads)
            self.peak_rss = max(self.peak_rss, rss)
            self.peak_dirs = max(self.peak_dirs, len(request_dirs(self.tmp)))


def inject(soak, stack, rng):
    """Replaces the stand-in's faults every few seconds until the run stops, then clears them."""
    while not soak.stop.is_set():
        faults, kinds = random_faults(rng)
        sent = time.monotonic()
        soak.timeline.begin(sent, faults)
        try:
            stack.faults({**faults, **LOOP})
        except Exception as e:  # noqa: BLE001 - the run would go on with faults nobody knows
            soak.violation("the stand-in's control route failed", e)
            soak.stop.set()
            return
        soak.timeline.applied(time.monotonic())
        soak.epochs += 1
        soak.clean_epochs += not faults
        soak.fault_kinds.update(kinds)
        soak.fault_ops.update(list(faults))
        long_delay = any(f.get("delay", 0) >= HEALTH_TIMEOUT for f in faults.values())
        soak.stop.wait(rng.uniform(20, 24) if long_delay else rng.uniform(2, 6))
    soak.timeline.begin(time.monotonic(), {})
    stack.faults(LOOP)
    soak.timeline.applied(time.monotonic())


def run_clients(soak, port, count, seconds, seed, stack=None):
    """Runs `count` clients for `seconds` (and, given the stack, replaces the
    stand-in's faults meanwhile); returns when every client has ended."""
    rng = random.Random(seed)
    soak.clients = count
    injector = None
    if stack is not None:
        injector = threading.Thread(target=inject, args=(soak, stack, random.Random(rng.random())), daemon=True)
        injector.start()
    clients = [Client(soak, i + 1, port, rng.random()) for i in range(count)]
    for c in clients:
        c.start()
    soak.stop.wait(seconds)
    soak.stopped_at = time.monotonic()
    soak.stop.set()
    if injector is not None:
        injector.join()
    for c in clients:
        c.join(JOB_BOUND + REPLY_TIMEOUT)
        if c.is_alive():
            soak.violation("client still waiting", f"client {c.index} after the bound")


def warm_up(port, clients, seconds):
    """One request of each kind on one connection, then a burst of every client
    without faults: the connector's lazy set-up and the allocator's per-thread
    arenas come before the baseline. Returns how many artists the search lists."""
    soak = Soak("w")
    client = Client(soak, 0, port, 0)
    r = client.call("warm-up", "GET", "/artist-search?name=%E6%9E%97%E5%A4%9C")
    if r is None or r[0] != 200 or not r[1]["candidates"]:
        raise SystemExit(f"warm-up search failed: {r}")
    soak.full_candidates = len(r[1]["candidates"])
    for action in ("health", "draft_now", "draft_job", "preflight", "push_cookie", "lookup"):
        getattr(client, action)()
    client.conn.close()
    run_clients(soak, port, clients, seconds, 0)
    if soak.violation_count:
        raise SystemExit("warm-up failed:\n  " + "\n  ".join(soak.violations))
    return soak.full_candidates


def settle_threads(pid, target, bound):
    deadline = time.monotonic() + bound
    while True:
        threads, _ = proc_status(pid)
        if threads <= target or time.monotonic() > deadline:
            return threads
        time.sleep(0.2)


def mib(n):
    return f"{n / (1 << 20):.1f} MiB"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=600)
    parser.add_argument("--clients", type=int, default=32)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--warm-up", type=float, default=10, help="seconds of fault-free load before the baseline")
    parser.add_argument("--no-extension-list", action="store_true",
                        help="leave allowed_extension_ids out of the settings")
    parser.add_argument("--heaptrack", metavar="RAW",
                        help="record the connector's heap with heaptrack's preload library into RAW")
    args = parser.parse_args()
    # Stopped from outside: still stop the stand-in and the connector.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(2))
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)

    extra = "" if args.no_extension_list else f'allowed_extension_ids = ["{EXTENSION_ID}"]\n'
    stack = Stack(extra)
    # The stand-in's output must be read, or it blocks once the pipe is full.
    threading.Thread(target=collections.deque, args=(stack.sim.stdout, 0), daemon=True).start()
    tmp = stack.root / "tmp"
    tmp.mkdir()
    soak = Soak("s")
    failed = True
    try:
        env = {"TMPDIR": str(tmp)}
        if args.heaptrack:
            env.update(LD_PRELOAD=HEAPTRACK_PRELOAD, DUMP_HEAPTRACK_OUTPUT=os.path.abspath(args.heaptrack))
        stack.start_connector(**env)
        pid = stack.connector.pid
        time.sleep(0.5)
        _, cold_rss = proc_status(pid)
        soak.full_candidates = warm_up(stack.port, args.clients, args.warm_up)
        settle_threads(pid, 1, QUIET_BOUND)
        time.sleep(1)
        base_threads, base_rss = proc_status(pid)
        monitor = Monitor(pid, tmp)
        monitor.start()

        started = time.monotonic()
        run_clients(soak, stack.port, args.clients, args.seconds, seed, stack)
        ran = time.monotonic() - started
        load = os.getloadavg()

        # Every job that was started has ended, and its entry is its last.
        final_client = Client(soak, 0, stack.port, 0)
        with soak.lock:
            jobs = dict(soak.jobs)
        for request_id, entry in jobs.items():
            r = final_client.call("GET /draft-status (final)", "GET", f"/draft-status?requestId={request_id}")
            if r is not None and r[:2] == EXPIRED and soak.may_be_pushed_out(request_id):
                continue
            if r is None or r[0] != 200 or r[1].get("status") == "processing":
                soak.violation("job did not end", f"{request_id}: {r and r[:2]}")
            elif entry is not None and r[1] != entry:
                soak.violation("job entry changed after it ended", f"{request_id}: {entry} then {r[1]}")
        if final_client.conn is not None:
            final_client.conn.close()

        threads = settle_threads(pid, base_threads, QUIET_BOUND)
        time.sleep(2)
        monitor.halt.set()
        monitor.join()
        threads, rss = proc_status(pid)
        left = request_dirs(tmp)
        if threads > base_threads:
            soak.violation("threads did not return to the baseline", f"{base_threads} -> {threads}")
        if rss > base_rss + RSS_TOLERANCE:
            soak.violation("RSS did not return to the baseline", f"{mib(base_rss)} -> {mib(rss)}")
        if left:
            soak.violation("request directories left behind", f"{len(left)}: {left[:5]}")
        if stack.connector.poll() is not None:
            soak.violation("connector ended", f"exit status {stack.connector.returncode}")
        stack.connector.kill()
        stack.connector.wait()
        out = stack.start_line + stack.connector.stdout.read().decode("utf-8", "replace")
        err = stack.connector.stderr.read().decode("utf-8", "replace")
        if out != f"Gadri Nadiro connector listening on http://127.0.0.1:{stack.port} (new-issue draft only)\n" \
                or err:
            soak.violation("connector printed more than its start line", f"{len(out)} + {len(err)} characters")
        if COOKIE in out + err:
            soak.violation("connector printed the cookie", "")

        unended = sum(1 for e in jobs.values() if e is None)
        outcomes = collections.Counter(e["status"] for e in jobs.values() if e)
        print(f"soak: {ran:.0f} s, {args.clients} clients, seed {seed}, load average {load[0]:.2f} "
              f"{load[1]:.2f} {load[2]:.2f}")
        print(f"requests: {sum(soak.requests.values())} ({sum(soak.requests.values()) / ran:.0f}/s); "
              f"service-dependent outcomes judged exactly (one fault set in force): {soak.judged['exact']}, "
              f"against a mix of sets: {soak.judged['mixed']}")
        for route in sorted(soak.requests):
            statuses = ", ".join(f"{s}: {n}" for s, n in sorted(soak.statuses[route].items(), key=str))
            print(f"  {route:32} {soak.requests[route]:7}   {statuses}")
        print(f"jobs: {len(jobs)} started, {dict(outcomes)}, {unended} unended; longest "
              f"{max(soak.job_seconds, default=0):.1f} s")
        print(f"faults: {soak.epochs} sets, {soak.clean_epochs} of them empty; "
              + ", ".join(f"{k} {n}" for k, n in soak.fault_kinds.most_common()))
        print("  by operation: " + ", ".join(f"{k} {n}" for k, n in soak.fault_ops.most_common()))
        print(f"connections: {dict(soak.reconnects)}")
        print(f"connector threads: baseline {base_threads}, peak {monitor.peak_threads}, final {threads}")
        print(f"connector RSS: at start {mib(cold_rss)}, baseline {mib(base_rss)}, peak {mib(monitor.peak_rss)}, "
              f"final {mib(rss)}")
        print(f"request directories: peak {monitor.peak_dirs}, left {len(left)}")
        print(f"violations: {sum(soak.violation_count.values())}")
        for what, n in soak.violation_count.most_common():
            print(f"  {n:6}  {what}")
        for line in soak.violations[:20]:
            print(f"  - {line[:600]}")
        failed = bool(soak.violation_count)
    finally:
        stack.close()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
