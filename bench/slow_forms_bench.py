#!/usr/bin/env python3
"""Many unfinished forms from one local process: is a new request still served, and what
does the connector hold?

Starts the stand-in service and the connector (as the end-to-end tests do) and opens
CONNECTIONS connections that each post a draft form: the head, then the header of a text
field and TEXT_MIB MiB of its value as fast as the connector takes them, then one more byte
every TRICKLE seconds, never finishing the form. A connection that the connector closes is
opened again after REOPEN seconds, so that the pressure stays on for the whole run. Every
PROBE seconds GET /health (a real health check through the stand-in, over TLS) and GET / go
out on new connections, timed from the connect to the end of the reply. The connector's
threads, VmRSS and VmHWM come from /proc/PID/status once a second.

    python3 bench/slow_forms_bench.py [--connections 512] [--text-mib 8] [--seconds 120]
                                      [--trickle 8] [--reopen 1] [--probe 3] [--connector DIR]

This process raises its own descriptor limit to the hard limit, and so does the connector
it starts; the connector's connection bound is then 512.
"""

import argparse
import errno
import http.client
import os
import pathlib
import resource
import selectors
import socket
import statistics
import sys
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
import harness  # noqa: E402
from harness import Stack  # noqa: E402


def status_of(pid):
    values = harness.proc_status(pid)
    return {"threads": int(values["Threads"]), "rss": int(values["VmRSS"].split()[0]) / 1024,
            "hwm": int(values["VmHWM"].split()[0]) / 1024}


class Form:
    """One connection posting a form that never ends."""

    def __init__(self, port, host, text_bytes):
        part = b'--b\r\nContent-Disposition: form-data; name="songName"\r\n\r\n'
        # Declared long enough that the trickle never reaches the end.
        length = len(part) + text_bytes + 1_000_000
        self.pending = memoryview((b"POST /drafts HTTP/1.1\r\nHost: " + host +
                                   b"\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: %d\r\n\r\n"
                                   % length) + part + b"y" * text_bytes)
        self.sock = socket.socket()
        self.sock.setblocking(False)
        self.sock.connect_ex(("127.0.0.1", port))
        self.next_trickle = None
        self.reply = b""

    def push(self):
        """Sends what the connector takes; True once the prefix is all sent."""
        try:
            while self.pending:
                n = self.sock.send(self.pending[:1 << 20])
                self.pending = self.pending[n:]
        except BlockingIOError:
            return False
        except OSError as e:
            if e.errno in (errno.ENOTCONN, errno.EINPROGRESS):
                return False
            raise
        return True


def probe(port, path, results):
    started = time.monotonic()
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        conn.request("GET", path)
        resp = conn.getresponse()
        resp.read()
        results.append((path, time.monotonic() - started, resp.status))
    except OSError as e:
        results.append((path, time.monotonic() - started, f"failed: {e}"))
    finally:
        conn.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--connections", type=int, default=512)
    ap.add_argument("--text-mib", type=float, default=8)
    ap.add_argument("--seconds", type=float, default=120)
    ap.add_argument("--trickle", type=float, default=8)
    ap.add_argument("--reopen", type=float, default=1)
    ap.add_argument("--probe", type=float, default=3)
    ap.add_argument("--connector", help="directory holding another build's nadiro_connector_server")
    args = ap.parse_args()
    if args.connector:
        harness.BIN_DIR = pathlib.Path(args.connector)

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    text_bytes = int(args.text_mib * (1 << 20))

    stack = Stack()
    forms = []
    sel = selectors.DefaultSelector()
    try:
        proc = stack.start_connector()
        print(f"load average {os.getloadavg()[0]:.1f}, {os.cpu_count()} cores")
        probe(stack.port, "/health", [])  # the stand-in's first TLS handshake
        idle = status_of(proc.pid)
        print(f"idle connector: threads {idle['threads']}, VmRSS {idle['rss']:.1f} MiB")

        def open_form():
            f = Form(stack.port, stack.host, text_bytes)
            forms.append(f)
            sel.register(f.sock, selectors.EVENT_READ | selectors.EVENT_WRITE, f)

        for _ in range(args.connections):
            open_form()

        results, probes = [], []
        samples = []
        closed = {"without reply": 0, "503": 0, "other reply": 0}
        reopen_at = []
        started = time.monotonic()
        next_probe = started + args.probe
        next_sample = started
        while time.monotonic() - started < args.seconds:
            now = time.monotonic()
            for key, events in sel.select(timeout=0.05):
                f = key.data
                if events & selectors.EVENT_READ:
                    try:
                        data = f.sock.recv(65536)
                    except OSError:
                        data = b""
                    if data:
                        f.reply += data
                        continue
                    kind = ("without reply" if not f.reply else
                            "503" if f.reply.startswith(b"HTTP/1.1 503") else "other reply")
                    closed[kind] += 1
                    sel.unregister(f.sock)
                    f.sock.close()
                    forms.remove(f)
                    reopen_at.append(now + args.reopen)
                    continue
                if events & selectors.EVENT_WRITE and f.push():
                    sel.modify(f.sock, selectors.EVENT_READ, f)
                    f.next_trickle = now + args.trickle
            for f in forms:
                if f.next_trickle is not None and now >= f.next_trickle:
                    try:
                        f.sock.send(b"y")
                    except OSError:
                        pass
                    f.next_trickle = now + args.trickle
            while reopen_at and reopen_at[0] <= now:
                reopen_at.pop(0)
                open_form()
            if now >= next_probe:
                for path in ("/health", "/"):
                    t = threading.Thread(target=probe, args=(stack.port, path, results))
                    t.start()
                    probes.append(t)
                next_probe += args.probe
            if now >= next_sample:
                samples.append((now - started, status_of(proc.pid)))
                next_sample += 1
        for t in probes:
            t.join()

        sent_all = sum(1 for f in forms if not f.pending)
        peak = max(s["rss"] for _, s in samples)
        hwm = status_of(proc.pid)["hwm"]
        print(f"{args.connections} forms of {args.text_mib} MiB text, trickling 1 byte / {args.trickle} s, "
              f"reopened {args.reopen} s after a close, {args.seconds:.0f} s")
        print(f"closed by the connector: {closed}; open at the end: {len(forms)}, "
              f"of which {sent_all} had sent their whole text")
        print(f"threads: max {max(s['threads'] for _, s in samples)}; VmRSS peak {peak:.1f} MiB "
              f"({peak - idle['rss']:+.1f} over idle), VmHWM {hwm:.1f} MiB ({hwm - idle['rss']:+.1f} over idle)")
        for path in ("/health", "/"):
            times = [t for p, t, s in results if p == path and s == 200]
            other = [s for p, t, s in results if p == path and s != 200]
            if times:
                print(f"GET {path:<8} {len(times)} answered 200: min {min(times) * 1000:.0f} ms, median "
                      f"{statistics.median(times) * 1000:.0f} ms, max {max(times) * 1000:.0f} ms; other: {other}")
            else:
                print(f"GET {path:<8} never answered 200: {other}")
    finally:
        for f in forms:
            f.sock.close()
        stack.close()


if __name__ == "__main__":
    main()
