#!/usr/bin/env python3
"""The job table's memory under many jobs: the connector executable against
the stand-in, its RSS (/proc/PID/status) at each step.

1. a warm-up: one job of each kind below, then the baseline;
2. N job requests whose ids are 15 KiB long: each is refused (400) before
   anything of it is read;
3. N jobs with ids at the length bound (128 characters), each one a release
   without audio that the pipeline refuses after opening its session, run by
   CLIENTS clients at once, each polling its job until it ends; a job refused
   as busy (503) is sent again;
4. a poll of every id of step 3: how many entries the table still holds.

    python3 bench/jobs_bench.py [N [CLIENTS]]        (default 3000 4)
"""

import os
import pathlib
import sys
import threading
import time
import uuid

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
os.environ.setdefault("GADRI_BIN_DIR", str(ROOT / "build" / "bin"))
from harness import Stack, proc_status  # noqa: E402
from test_drafts import COVER, multipart, release_fields  # noqa: E402

MAX_ID_CHARS = 128
COUNT_LOCK = threading.Lock()


def rss_mib(pid):
    return int(proc_status(pid)["VmRSS"].split()[0]) / 1024


def run_job(stack, request_id, payload, counts):
    content_type, body = payload
    while True:
        status, _, reply = stack.request("POST", f"/drafts?requestId={request_id}", body=body,
                                         headers={"Content-Type": content_type})
        with COUNT_LOCK:
            counts[status] = counts.get(status, 0) + 1
        if status != 503:
            break
        time.sleep(0.01)
    if status != 202:
        raise SystemExit(f"job {request_id}: {status} {reply}")
    while True:
        status, _, entry = stack.request("GET", f"/draft-status?requestId={request_id}")
        if status != 200:
            raise SystemExit(f"poll {request_id}: {status} {entry}")
        if entry["status"] != "processing":
            return
        time.sleep(0.01)


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 3000
    clients = int(sys.argv[2]) if len(sys.argv) > 2 else 4
    stack = Stack()
    try:
        tmp = stack.root / "tmp"
        tmp.mkdir()
        pid = stack.start_connector(TMPDIR=str(tmp)).pid
        payload = multipart(release_fields(audioCount="1"), [COVER])
        content_type, body = payload
        start = rss_mib(pid)

        counts = {}
        run_job(stack, "warm-up", payload, counts)
        long_id = "x" * (15 << 10)
        stack.request("POST", f"/drafts?requestId={long_id}", body=body, headers={"Content-Type": content_type})
        time.sleep(0.5)
        base = rss_mib(pid)

        t0 = time.monotonic()
        refused = {}
        for i in range(n):
            status, _, _ = stack.request("POST", f"/drafts?requestId={i:05d}{long_id}", body=body,
                                         headers={"Content-Type": content_type})
            refused[status] = refused.get(status, 0) + 1
        t1 = time.monotonic()
        after_long = rss_mib(pid)

        ids = [(uuid.uuid4().hex * 4)[:MAX_ID_CHARS] for _ in range(n)]
        next_id = iter(ids)
        lock = threading.Lock()
        counts = {}
        peak = [0.0]

        def client():
            while True:
                with lock:
                    request_id = next(next_id, None)
                if request_id is None:
                    return
                run_job(stack, request_id, payload, counts)
                peak[0] = max(peak[0], rss_mib(pid))

        threads = [threading.Thread(target=client) for _ in range(clients)]
        t2 = time.monotonic()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        t3 = time.monotonic()
        time.sleep(1)
        after_jobs = rss_mib(pid)
        kept = sum(1 for i in ids if stack.request("GET", f"/draft-status?requestId={i}")[0] == 200)

        print(f"RSS at start {start:.1f} MiB, baseline after the warm-up {base:.1f} MiB")
        print(f"{n} jobs with 15 KiB ids in {t1 - t0:.1f} s: statuses {refused}; RSS {after_long:.1f} MiB")
        print(f"{n} jobs with {MAX_ID_CHARS}-character ids by {clients} clients in {t3 - t2:.1f} s: "
              f"POST statuses {dict(sorted(counts.items()))}; RSS peak {peak[0]:.1f} MiB, "
              f"after {after_jobs:.1f} MiB; entries still found {kept}")
    finally:
        stack.close()


if __name__ == "__main__":
    main()
