#!/usr/bin/env python3
"""Local stand-in for the Nadiro service and its object store.

    python3 sim/nadiro_sim.py --port PORT --state DIR [--cookie TEXT] [--store-rate BYTES_PER_S] [--offer-h2]

Serves HTTPS on 127.0.0.1:PORT. Requests whose Host is *.cos.*.localhost:PORT
go to the object store, every other request to the Nadiro operations. On first
start it makes a private certificate authority and a server certificate in DIR
(with the openssl command) and prints the CA path.

Every request is appended to DIR/journal.jsonl (method, host, path, raw query,
headers in received order, the protocol agreed by ALPN, body as text or base64,
time). The control routes
under /__sim/ (not journaled) let tests make any operation misbehave:

    POST /__sim/faults  {"GET /legal/new-issue/list": {"status": 500, "body": {...}}}
    POST /__sim/reset   forget faults, limits, journal and stored data (keeps the
                        cookie; the store's bandwidth limit goes back to --store-rate)
    POST /__sim/seed    {"drafts": ..., "singers": ...}: content for the operations
                        to serve (see ops_drafts.py)
    POST /__sim/limits  {"store_rate": bytes per second}: every object-store request
                        body (single PUT and parts alike) is read at most this fast
                        on each connection; 0 or absent: no limit. Replaces the
                        limits set before; --store-rate sets the one at start
    GET  /__sim/state   the stored drafts, files, objects and open multipart
                        uploads, and "store_bytes_received": every body byte the
                        object store read (bodies cut off midway included)
    GET  /__sim/tls     the TLS handshakes completed since the last reset:
                        {"handshakes": n, "by_host": {host: n}}, each counted
                        under the Host of the first request its connection
                        carried ("" when none came); connections that carried
                        control requests are not counted

A fault is an object with any of: "delay" (seconds), "status" (HTTP status),
"body" (JSON to answer with), "html" (true: an HTML page instead of JSON),
"refuse" ({"code": n, "message": text}: a JSON refusal with status 200),
"drop" (true: close the connection without a reply), "drip" (seconds: the
reply, head and body, goes out one byte at a time with this pause after each,
so that every wait for data is short but the whole reply takes long),
"redirect" (a Location to send with status 302), "nested" (n: a JSON reply whose "message" holds lists
nested n deep), "size" (n: a JSON reply of n bytes; both are streamed, never
built whole), "after" (let this many
matching requests through first), "times" (apply this many times, then stop).
Operations may read further keys of their own fault (see the ops_*.py modules).
Object-store requests go by their own operation names ("PUT cos" for the
single PUT, "PUT cos part" and so on; see ops_upload.py), and a "status" fault
there answers in the store's XML error form.

The bandwidth limit is kept per connection: a kept-alive connection carries
its pace from one request to the next rather than starting each body with a
fresh burst, and a connection gains no credit while idle.

This is a test double and a demo aid; it is never what users run against.
"""

import argparse
import base64
import importlib
import io
import json
import os
import pathlib
import secrets
import socket
import ssl
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qsl, urlsplit

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
# Operation modules import this file as "nadiro_sim", also when it runs as a script.
sys.modules.setdefault("nadiro_sim", sys.modules[__name__])

DEFAULT_COOKIE = "sid=demo-session; uid=10001"


class Reply(Exception):
    """Raised by an operation to answer at once."""

    def __init__(self, status, body=None, content_type="application/json; charset=utf-8", raw=None):
        super().__init__(status)
        self.status = status
        self.body = body
        self.content_type = content_type
        self.raw = raw


CHUNK = 1 << 20
# The smallest piece a bandwidth-limited store body is read in.
STORE_MIN_PIECE = 4096


def repeated(byte, count):
    """count copies of one byte, in pieces of at most CHUNK."""
    while count > 0:
        n = min(count, CHUNK)
        yield byte * n
        count -= n


def streamed_reply(status, length, pieces):
    """A JSON reply of `length` bytes written piece by piece."""
    r = Reply(status, None, "application/json; charset=utf-8", b"")
    r.stream = (length, pieces)
    return r


def nested_reply(status, depth):
    head, tail = b'{"code": 1, "status": 1, "message": ', b"}"
    pieces = [[head], repeated(b"[", depth), repeated(b"]", depth), [tail]]
    return streamed_reply(status, len(head) + 2 * depth + len(tail), (p for part in pieces for p in part))


def sized_reply(status, size):
    head, tail = b'{"code": 0, "status": 0, "pad": "', b'"}'
    pad = max(0, size - len(head) - len(tail))
    pieces = [[head], repeated(b"x", pad), [tail]]
    return streamed_reply(status, len(head) + pad + len(tail), (p for part in pieces for p in part))


class Sim:
    """State shared by every operation. Guard mutations with `lock`."""

    def __init__(self, state_dir, port, cookie, store_rate=0):
        self.state_dir = pathlib.Path(state_dir)
        self.port = port
        self.cookie = cookie
        self.start_limits = {"store_rate": store_rate} if store_rate else {}
        self.lock = threading.RLock()
        self.journal_lock = threading.Lock()
        self.routes = {}          # (method, path) -> fn(sim, req)
        self.object_store = None  # fn(sim, req) for *.cos.* hosts
        self.store_op = None      # fn(req) -> the operation name of a store request
        self.store_fault_reply = None  # fn(op, fault) -> Reply for a "status" fault, or None
        self.fault_scopes = {}    # op -> fn(fault, req), see fault_for
        self.object_store_streams = False  # True: the store reads its bodies itself
        self._initialisers = []   # fn(sim), run at start and on every reset (on_reset)
        self._seeders = []        # fn(sim, body), run by POST /__sim/seed (on_seed)
        self.reset()

    def reset(self):
        with self.lock:
            self.handshakes = {}
            self.faults = {}
            self.fault_hits = {}
            self.fault_units = {}
            self.limits = dict(self.start_limits)
            self.tokens = set()
            self.data = {"store_bytes_received": 0}  # further keys: each module keeps its own
            (self.state_dir / "journal.jsonl").write_text("")
            for init in self._initialisers:
                init(self)

    def route(self, method, path):
        def deco(fn):
            self.routes[(method, path)] = fn
            return fn
        return deco

    def on_reset(self, fn):
        self._initialisers.append(fn)
        with self.lock:
            fn(self)
        return fn

    def on_seed(self, fn):
        self._seeders.append(fn)
        return fn

    # -- authentication as the service checks it
    def check_login(self, req):
        """Cookie and CSRF token as the service wants them, else a 401 reply."""
        cookie = req.header("Cookie")
        token = req.header("X-CSRF-TOKEN")
        if cookie != self.cookie or token not in self.tokens:
            raise Reply(401, {"code": 401, "status": 401, "message": "登录已失效，请重新登录", "data": None})

    def new_token(self, suffix=""):
        token = secrets.token_urlsafe(24) + suffix
        with self.lock:
            self.tokens.add(token)
        return token

    # -- TLS connections
    def count_handshake(self, host):
        with self.lock:
            self.handshakes[host] = self.handshakes.get(host, 0) + 1

    # -- faults
    def fault_for(self, op, req=None):
        """The fault that this request of `op` meets, or None.

        An operation may narrow its faults with a scope, fn(fault, req): None
        when the request lies outside the fault's reach (it is then not
        counted by "after" and "times" either), else the unit that the fault
        is applied to (True: any). A unit other than True is remembered once
        the fault is applied, so that a scope can let each unit meet it only
        once; see fault_units."""
        with self.lock:
            fault = self.faults.get(op)
            if not fault:
                return None
            scope = self.fault_scopes.get(op)
            unit = scope(fault, req) if scope else True
            if unit is None:
                return None
            hits = self.fault_hits.get(op, 0) + 1
            self.fault_hits[op] = hits
            after = fault.get("after", 0)
            times = fault.get("times")
            if hits <= after:
                return None
            if times is not None and hits > after + times:
                return None
            if unit is not True:
                self.fault_units.setdefault(op, set()).add(unit)
            return fault

    def set_faults(self, faults):
        with self.lock:
            self.faults = faults
            self.fault_hits = {}
            self.fault_units = {}

    # -- the object store's bandwidth
    def store_rate(self):
        with self.lock:
            rate = self.limits.get("store_rate") or 0
        return rate if isinstance(rate, int) and rate > 0 else 0

    def count_store_bytes(self, n):
        with self.lock:
            self.data["store_bytes_received"] += n

    def journal(self, entry):
        line = json.dumps(entry, ensure_ascii=False)
        with self.journal_lock:
            with open(self.state_dir / "journal.jsonl", "a", encoding="utf-8") as f:
                f.write(line + "\n")


class Request:
    def __init__(self, handler, body):
        self.handler = handler
        self.method = handler.command
        self.target = handler.path
        parts = urlsplit(handler.path)
        self.path = parts.path
        self.raw_query = parts.query
        self.query = dict(parse_qsl(parts.query, keep_blank_values=True))
        self.headers = list(handler.headers.items())
        self.host = handler.headers.get("Host", "")
        self.body = body

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def json(self):
        try:
            return json.loads(self.body.decode("utf-8"))
        except Exception:
            raise Reply(400, {"code": 400, "status": 400, "message": "请求体不是 JSON", "data": None})


def apply_fault(sim, handler, req, fault):
    """Makes the request misbehave as its fault says: raises the Reply to send
    instead of the operation's, or returns True when the connection was
    dropped without one. Returns False when the operation is to run (after
    a delay, or with a fault that the operation reads itself)."""
    if fault.get("delay"):
        time.sleep(fault["delay"])
    if fault.get("drop"):
        handler.close_connection = True
        handler.connection.shutdown(socket.SHUT_RDWR)
        return True
    if fault.get("redirect"):
        r = Reply(fault.get("status", 302), None, "text/html; charset=utf-8", b"")
        r.headers = [("Location", fault["redirect"])]
        raise r
    if fault.get("html"):
        raise Reply(fault.get("status", 200), None, "text/html; charset=utf-8",
                    b"<!doctype html><html><body>login</body></html>")
    if "refuse" in fault:
        r = fault["refuse"]
        body = {"code": r.get("code", 1), "status": r.get("status", r.get("code", 1)),
                "data": None}
        if "message" in r:
            body["message"] = r["message"]
        raise Reply(200, body)
    if fault.get("nested"):
        raise nested_reply(fault.get("status", 200), fault["nested"])
    if fault.get("size"):
        raise sized_reply(fault.get("status", 200), fault["size"])
    if "status" in fault and "body" not in fault and req.is_store and sim.store_fault_reply:
        r = sim.store_fault_reply(req.op, fault)
        if r is not None:
            raise r
    if "status" in fault or "body" in fault:
        raise Reply(fault.get("status", 200),
                    fault.get("body", {"code": fault.get("status", 500),
                                       "status": fault.get("status", 500),
                                       "message": "模拟故障"}))
    return False


def make_handler(sim):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        server_version = "NadiroSim/1"
        # A reply goes out as two writes (head, then body). With Nagle's
        # algorithm on, the body waits for the client's delayed ACK of the
        # head, about 40 ms per call, which no production server makes its
        # clients pay.
        disable_nagle_algorithm = True

        def log_message(self, *args):
            pass

        def do_GET(self):
            self.dispatch()

        do_POST = do_PUT = do_DELETE = do_HEAD = do_GET

        def read_store(self, want):
            """Up to `want` bytes of an object-store request's body (fewer
            only at its end), paced to the store's bandwidth limit on this
            connection and counted in store_bytes_received.

            The pace is this connection's: `store_free_at` is when it may take
            its next piece, carried across the requests it carries. A piece is
            a fiftieth of a second's worth, so that the pace is smooth; with no
            limit the pieces are large, so that the loop costs little."""
            rate = sim.store_rate()
            if rate:
                want = min(want, max(STORE_MIN_PIECE, rate // 50))
                now = time.monotonic()
                free_at = max(getattr(self, "store_free_at", 0.0), now)
                if free_at > now:
                    time.sleep(free_at - now)
                piece = self.rfile.read(want)
                self.store_free_at = free_at + len(piece) / rate
            else:
                piece = self.rfile.read(want)
            if piece:
                sim.count_store_bytes(len(piece))
            return piece

        def read_body(self):
            length = int(self.headers.get("Content-Length") or 0)
            chunks = []
            while length > 0:
                chunk = self.rfile.read(min(length, 1 << 20))
                if not chunk:
                    break
                chunks.append(chunk)
                length -= len(chunk)
            return b"".join(chunks)

        def dispatch(self):
            # A handshake counts for the host that its connection's first
            # request names; the tests' own control connections do not count.
            if not getattr(self.connection, "handshake_counted", True):
                self.connection.handshake_counted = True
                if not self.path.startswith("/__sim/"):
                    sim.count_handshake(self.headers.get("Host", ""))
            if self.path.startswith("/__sim/"):
                return self.control()
            req = Request(self, None)
            is_store = ".cos." in req.host
            req.is_store = is_store
            # Object uploads can be large: the store streams them itself.
            if is_store and sim.object_store_streams:
                req.body = None
            else:
                req.body = self.read_body()
            self.journal_request(req, is_store)
            if is_store:
                op = sim.store_op(req) if sim.store_op else "PUT cos"
            else:
                op = f"{req.method} {req.path}"
            req.op = op
            try:
                fault = sim.fault_for(op, req)
                req.fault = fault
                if fault and apply_fault(sim, self, req, fault):
                    return
                if is_store:
                    if sim.object_store is None:
                        raise Reply(404, None, "application/xml", b"<Error><Code>NoSuchBucket</Code></Error>")
                    sim.object_store(sim, req)
                    raise Reply(200, None, "application/xml", b"")
                fn = sim.routes.get((req.method, req.path))
                if fn is None:
                    raise Reply(404, None, "text/html; charset=utf-8", b"<html><body>404</body></html>")
                result = fn(sim, req)
                if isinstance(result, Reply):
                    raise result
                raise Reply(200, result)
            except Reply as r:
                if req.body is None and not getattr(req, "body_read", False):
                    # A streamed body that nobody read is read to its end
                    # first, so that the client gets the reply rather than a
                    # reset connection, and the next request starts cleanly.
                    self.discard_body(req.is_store)
                self.send_reply(r, req)

        def discard_body(self, is_store):
            length = int(self.headers.get("Content-Length") or 0)
            read = self.read_store if is_store else self.rfile.read
            while length > 0:
                chunk = read(min(length, 1 << 20))
                if not chunk:
                    self.close_connection = True
                    break
                length -= len(chunk)

        def journal_request(self, req, is_store):
            body = req.body
            entry = {
                "method": req.method,
                "host": req.host,
                "path": req.path,
                "query": req.raw_query,
                "headers": [[k, v] for k, v in req.headers],
                "alpn": self.connection.selected_alpn_protocol(),
                "time": time.time(),
            }
            if body is None:
                entry["body"] = None
            else:
                try:
                    entry["body"] = body.decode("utf-8")
                except UnicodeDecodeError:
                    entry["body_base64"] = base64.b64encode(body).decode("ascii")
            entry["store"] = is_store
            sim.journal(entry)

        def send_reply(self, r, req):
            drip = (getattr(req, "fault", None) or {}).get("drip")
            if not drip:
                return self.write_reply(r)
            real, self.wfile = self.wfile, io.BytesIO()
            try:
                self.write_reply(r)
            finally:
                data, self.wfile = self.wfile.getvalue(), real
            try:
                for i in range(len(data)):
                    self.wfile.write(data[i:i + 1])
                    time.sleep(drip)
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                # The client gave up waiting, as a client with a time limit does.
                self.close_connection = True

        def write_reply(self, r):
            if getattr(r, "stream", None):
                return self.send_streamed(r)
            if r.raw is not None:
                payload = r.raw
            elif r.body is None:
                payload = b""
            else:
                payload = json.dumps(r.body, ensure_ascii=False).encode("utf-8")
            self.send_response(r.status)
            if r.status in (204, 304):
                # These replies carry no body and no length, as from a real server.
                self.end_headers()
                return
            self.send_header("Content-Type", r.content_type)
            self.send_header("Content-Length", str(len(payload)))
            for k, v in getattr(r, "headers", []):
                self.send_header(k, v)
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(payload)

        def send_streamed(self, r):
            length, pieces = r.stream
            self.send_response(r.status)
            self.send_header("Content-Type", r.content_type)
            self.send_header("Content-Length", str(length))
            self.end_headers()
            try:
                for piece in pieces:
                    self.wfile.write(piece)
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                # The client stopped reading part way, as a client with a
                # size limit does.
                self.close_connection = True

        def control(self):
            body = self.read_body()
            if self.command == "POST" and self.path == "/__sim/faults":
                sim.set_faults(json.loads(body or b"{}"))
                out = {"ok": True}
            elif self.command == "POST" and self.path == "/__sim/limits":
                limits = json.loads(body or b"{}")
                if isinstance(limits, dict):
                    with sim.lock:
                        sim.limits = limits
                out = {"ok": isinstance(limits, dict)}
            elif self.command == "POST" and self.path == "/__sim/reset":
                sim.reset()
                out = {"ok": True}
            elif self.command == "POST" and self.path == "/__sim/seed":
                for fn in sim._seeders:
                    fn(sim, json.loads(body or b"{}"))
                out = {"ok": True}
            elif self.command == "GET" and self.path == "/__sim/tls":
                with sim.lock:
                    out = {"handshakes": sum(sim.handshakes.values()), "by_host": dict(sim.handshakes)}
            elif self.command == "GET" and self.path == "/__sim/state":
                with sim.lock:
                    out = json.loads(json.dumps(sim.data, default=lambda o: None))
            else:
                out = {"ok": False}
            payload = json.dumps(out, ensure_ascii=False).encode("utf-8")
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(payload)))
            self.end_headers()
            self.wfile.write(payload)

    return Handler


def ensure_certificates(state_dir):
    """A private CA and a server certificate for localhost and the store's hosts."""
    ca_key, ca_crt = state_dir / "ca.key", state_dir / "ca.pem"
    key, crt = state_dir / "server.key", state_dir / "server.pem"
    if ca_crt.exists() and crt.exists():
        return ca_crt, crt, key

    def run(*args):
        subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "3650", "-keyout", str(ca_key),
        "-out", str(ca_crt), "-subj", "/CN=Nadiro stand-in CA",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    csr = state_dir / "server.csr"
    run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key), "-out", str(csr), "-subj", "/CN=localhost")
    ext = state_dir / "server.ext"
    ext.write_text("subjectAltName=DNS:localhost,IP:127.0.0.1,DNS:*.cos.ap-shanghai.localhost\n"
                   "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    run("x509", "-req", "-in", str(csr), "-CA", str(ca_crt), "-CAkey", str(ca_key), "-CAcreateserial",
        "-days", "3650", "-out", str(crt), "-extfile", str(ext))
    os.chmod(ca_key, 0o600)
    os.chmod(key, 0o600)
    return ca_crt, crt, key


def load_modules(sim):
    for path in sorted(HERE.glob("ops_*.py")):
        module = importlib.import_module(path.stem)
        module.register(sim)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--state", required=True)
    parser.add_argument("--cookie", default=os.environ.get("NADIRO_SIM_COOKIE", DEFAULT_COOKIE))
    parser.add_argument("--offer-h2", action="store_true",
                        help="offer h2 besides http/1.1 by ALPN, as a real service does, to check that a "
                             "client asks for http/1.1 only (a client that takes h2 gets no answer it can read)")
    parser.add_argument("--store-rate", type=int, default=0, metavar="BYTES_PER_S",
                        help="read every object-store body at most this fast per connection (0: no limit)")
    args = parser.parse_args()

    state_dir = pathlib.Path(args.state)
    state_dir.mkdir(parents=True, exist_ok=True)
    ca_crt, crt, key = ensure_certificates(state_dir)

    sim = Sim(state_dir, args.port, args.cookie, args.store_rate)
    load_modules(sim)

    class Server(ThreadingHTTPServer):
        daemon_threads = True
        allow_reuse_address = True
        request_queue_size = 128

        # The TLS handshake runs on the connection's own thread, so that one
        # slow client cannot hold up the accept loop for everyone else.
        def finish_request(self, request, client_address):
            try:
                request.do_handshake()
            except (ssl.SSLError, OSError):
                return
            request.handshake_counted = False
            try:
                super().finish_request(request, client_address)
            finally:
                if not request.handshake_counted:
                    sim.count_handshake("")

    server = Server(("127.0.0.1", args.port), make_handler(sim))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(str(crt), str(key))
    # This stand-in speaks HTTP/1.1 only, and offers only that, so that any
    # client gets an answer. Tests offer h2 as well, as the real service
    # does, to check that the connector asks for HTTP/1.1; the journal
    # records what each connection agreed on.
    context.set_alpn_protocols(["h2", "http/1.1"] if args.offer_h2 else ["http/1.1"])
    server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    print(f"nadiro-sim: https://127.0.0.1:{server.server_address[1]} CA {ca_crt}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
