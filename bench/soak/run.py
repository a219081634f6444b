"""The steps of a soak run, in the order main takes them."""

import argparse
import collections
import os
import random
import signal
import sys
import threading
import time

from expected import start_line
from harness import COOKIE, Stack

from . import __doc__ as _doc
from .clients import EXPIRED_REPLY, SEARCH_PATH, Client, run_clients
from .fixture import EXTENSION_SETTINGS
from .monitor import Monitor, Usage, proc_status, request_dirs, settle_threads
from .phase import Phase
from .report import mib, print_summary

QUIET_BOUND = 30         # seconds the connector gets to let its threads go
# Bytes over the baseline that the final RSS may keep. glibc gives threads
# malloc arenas of their own (up to 8 per core) and keeps what is freed in
# them; under the faults' longer waits more threads overlap and the arenas'
# high-water marks rise a little further after the baseline. A leak of a
# kilobyte per request goes well past this within the run.
RSS_TOLERANCE = 32 << 20
HEAPTRACK_PRELOAD = "/usr/lib/heaptrack/libheaptrack_preload.so"


def parse_args():
    parser = argparse.ArgumentParser(prog="soak", description=_doc.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=600)
    parser.add_argument("--clients", type=int, default=32)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--warm-up", type=float, default=10, help="seconds of fault-free load before the baseline")
    parser.add_argument("--heaptrack", metavar="RAW",
                        help="record the connector's heap with heaptrack's preload library into RAW")
    return parser.parse_args()


def start_stand_in():
    """The stand-in, with settings that list the extension; returns the stack and
    the folder that will be the connector's TMPDIR."""
    stack = Stack(EXTENSION_SETTINGS)
    # The stand-in's output must be read, or it blocks once the pipe is full.
    threading.Thread(target=collections.deque, args=(stack.sim.stdout, 0), daemon=True).start()
    tmp = stack.root / "tmp"
    tmp.mkdir()
    return stack, tmp


def start_connector(stack, tmp, heaptrack):
    """Starts the connector in its private TMPDIR, under heaptrack if asked; returns its pid."""
    env = {"TMPDIR": str(tmp)}
    if heaptrack:
        env.update(LD_PRELOAD=HEAPTRACK_PRELOAD, DUMP_HEAPTRACK_OUTPUT=os.path.abspath(heaptrack))
    stack.start_connector(**env)
    return stack.connector.pid


def warm_up(port, clients, seconds):
    """One request of each kind on one connection, then a burst of every client
    without faults: the connector's lazy set-up and the allocator's per-thread
    arenas come before the baseline. Returns how many artists the search lists."""
    phase = Phase("w")
    client = Client(phase, 0, port, 0)
    r = client.call("warm-up", "GET", SEARCH_PATH)
    if r is None or r[0] != 200 or not r[1]["candidates"]:
        raise SystemExit(f"warm-up search failed: {r}")
    phase.full_candidates = len(r[1]["candidates"])
    for action in ("health", "draft_now", "draft_job", "preflight", "push_cookie", "lookup"):
        getattr(client, action)()
    client.conn.close()
    run_clients(phase, port, clients, seconds, 0)
    if phase.violation_count:
        raise SystemExit("warm-up failed:\n  " + "\n  ".join(phase.violations))
    return phase.full_candidates


def take_baseline(phase, pid, port, args):
    """The connector's RSS at start, then its threads and RSS at rest after the warm-up."""
    usage = Usage()
    time.sleep(0.5)
    _, usage.cold_rss = proc_status(pid)
    phase.full_candidates = warm_up(port, args.clients, args.warm_up)
    settle_threads(pid, 1, QUIET_BOUND)
    time.sleep(1)
    usage.base_threads, usage.base_rss = proc_status(pid)
    return usage


def check_jobs_ended(phase, port):
    """Every job that was started has ended, and its entry is its last; returns the jobs."""
    final_client = Client(phase, 0, port, 0)
    with phase.lock:
        jobs = dict(phase.jobs)
    for request_id, entry in jobs.items():
        r = final_client.call("GET /draft-status (final)", "GET", f"/draft-status?requestId={request_id}")
        if r is not None and r[:2] == EXPIRED_REPLY and phase.may_be_pushed_out(request_id):
            continue
        if r is None or r[0] != 200 or r[1].get("status") == "processing":
            phase.violation("job did not end", f"{request_id}: {r and r[:2]}")
        elif entry is not None and r[1] != entry:
            phase.violation("job entry changed after it ended", f"{request_id}: {entry} then {r[1]}")
    if final_client.conn is not None:
        final_client.conn.close()
    return jobs


def check_back_at_rest(phase, stack, pid, tmp, usage, monitor):
    """After a quiet period the connector is back at its baseline of threads and RSS,
    has left no request folder behind, and still runs."""
    usage.threads = settle_threads(pid, usage.base_threads, QUIET_BOUND)
    time.sleep(2)
    monitor.halt.set()
    monitor.join()
    usage.threads, usage.rss = proc_status(pid)
    usage.left = request_dirs(tmp)
    if usage.threads > usage.base_threads:
        phase.violation("threads did not return to the baseline", f"{usage.base_threads} -> {usage.threads}")
    if usage.rss > usage.base_rss + RSS_TOLERANCE:
        phase.violation("RSS did not return to the baseline", f"{mib(usage.base_rss)} -> {mib(usage.rss)}")
    if usage.left:
        phase.violation("request directories left behind", f"{len(usage.left)}: {usage.left[:5]}")
    if stack.connector.poll() is not None:
        phase.violation("connector ended", f"exit status {stack.connector.returncode}")


def check_connector_output(phase, stack):
    """Stops the connector: it printed its start line and nothing else, the cookie least of all."""
    stack.connector.kill()
    stack.connector.wait()
    out = stack.start_line + stack.connector.stdout.read().decode("utf-8", "replace")
    err = stack.connector.stderr.read().decode("utf-8", "replace")
    if out != start_line(stack.port) or err:
        phase.violation("connector printed more than its start line", f"{len(out)} + {len(err)} characters")
    if COOKIE in out + err:
        phase.violation("connector printed the cookie", "")


def main():
    args = parse_args()
    # Stopped from outside: still stop the stand-in and the connector.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(2))
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)

    stack, tmp = start_stand_in()
    phase = Phase("s")
    failed = True
    try:
        pid = start_connector(stack, tmp, args.heaptrack)
        usage = take_baseline(phase, pid, stack.port, args)
        monitor = Monitor(pid, tmp)
        monitor.start()

        started = time.monotonic()
        run_clients(phase, stack.port, args.clients, args.seconds, seed, stack)
        ran = time.monotonic() - started
        load = os.getloadavg()

        jobs = check_jobs_ended(phase, stack.port)
        check_back_at_rest(phase, stack, pid, tmp, usage, monitor)
        check_connector_output(phase, stack)
        print_summary(phase, jobs, usage, monitor, ran=ran, load=load, clients=args.clients, seed=seed)
        failed = bool(phase.violation_count)
    finally:
        stack.close()
    return 1 if failed else 0
