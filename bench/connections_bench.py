#!/usr/bin/env python3
"""Many open connections from one local process: is a new request still served?

Starts the stand-in service and the connector (as the end-to-end tests do),
opens IDLE kept-alive connections that never send a byte and STALLED
connections that send half a request head and then nothing, all from this
process, and then asks GET /health and GET / on new connections. Prints the
time to each answer, and the connector's threads, resident memory and open
descriptors (from /proc) before and after.

    python3 bench/connections_bench.py [IDLE] [STALLED] [--connector PATH]

Defaults: 10000 idle, 200 stalled. This process raises its own descriptor
limit to the hard limit; it needs IDLE + STALLED + a few dozen descriptors.
"""

import argparse
import http.client
import os
import pathlib
import resource
import socket
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
import harness  # noqa: E402
from harness import Stack  # noqa: E402


def proc_status(pid):
    values = harness.proc_status(pid)
    return {"threads": int(values["Threads"]), "rss_mib": int(values["VmRSS"].split()[0]) / 1024,
            "hwm_mib": int(values["VmHWM"].split()[0]) / 1024, "fds": len(os.listdir(f"/proc/{pid}/fd"))}


def show(label, st):
    print(f"{label:<34} threads {st['threads']:>6}   VmRSS {st['rss_mib']:7.1f} MiB   VmHWM {st['hwm_mib']:7.1f} MiB"
          f"   open descriptors {st['fds']:>6}")


def timed_get(port, path):
    started = time.monotonic()
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        conn.request("GET", path)
        resp = conn.getresponse()
        resp.read()
        return time.monotonic() - started, resp.status
    except OSError as e:
        return time.monotonic() - started, f"failed: {e}"
    finally:
        conn.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("idle", nargs="?", type=int, default=10000)
    ap.add_argument("stalled", nargs="?", type=int, default=200)
    ap.add_argument("--connector", help="directory holding another build's nadiro_connector_server")
    args = ap.parse_args()
    if args.connector:
        os.environ["GADRI_BIN_DIR"] = args.connector
        import harness
        harness.BIN_DIR = pathlib.Path(args.connector)

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if hard < args.idle + args.stalled + 64:
        sys.exit(f"descriptor hard limit {hard} is too low for {args.idle + args.stalled} connections")

    stack = Stack()
    socks = []
    try:
        proc = stack.start_connector()
        print(f"load average {os.getloadavg()[0]:.1f}, {os.cpu_count()} cores")
        timed_get(stack.port, "/health")  # the stand-in's first TLS handshake
        show("idle connector", proc_status(proc.pid))

        started = time.monotonic()
        for _ in range(args.idle):
            socks.append(socket.create_connection(("127.0.0.1", stack.port), timeout=10))
        head = b"GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nX-Half: " % stack.port
        for _ in range(args.stalled):
            s = socket.create_connection(("127.0.0.1", stack.port), timeout=10)
            s.sendall(head)
            socks.append(s)
        opened = time.monotonic() - started
        print(f"opened {args.idle} idle and {args.stalled} stalled connections in {opened:.1f} s")
        time.sleep(0.5)
        show("with the connections open", proc_status(proc.pid))

        for path in ["/health", "/", "/health", "/", "/health"]:
            took, status = timed_get(stack.port, path)
            print(f"GET {path:<8} on a new connection: {status} after {took * 1000:7.1f} ms")
        show("after the new requests", proc_status(proc.pid))

        closed = 0
        for s in socks:
            s.setblocking(False)
            try:
                if s.recv(1) == b"":
                    closed += 1
            except BlockingIOError:
                pass
            except ConnectionResetError:
                closed += 1
        print(f"connections closed by the connector so far: {closed} of {len(socks)}")
    finally:
        for s in socks:
            s.close()
        stack.close()


if __name__ == "__main__":
    main()
