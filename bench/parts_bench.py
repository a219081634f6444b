#!/usr/bin/env python3
"""A draft of about 1 GiB in four audio files (and a cover, a lyric text and
a contract) through the connector executable, against the stand-in with a
bandwidth limit per connection, as on a long link where one TCP stream is
the bottleneck. Measured in one run:

1. the draft with the limit (the files above the multipart threshold go up
   in parts, several connections at once), against the single-PUT time at
   the same limit: a loopback copy of the request to a sink (reading it)
   plus one `curl -T` PUT of each audio file, one after the other, as a
   client that sends each file in one PUT would;
2. the same draft with one connection dropped in the middle of a part of
   every file: it must still succeed; the bytes the store received against
   the files' size;
3. the draft on loopback with no limit against its floor as in
   bench/drafts_bench.py (the copy plus a `curl -T` PUT of each of the seven
   files), and against the floor of the same upload in parts (the copy, each
   audio file put by curl in 8 MiB parts, four curl processes at once, started
   and completed by the script, and a PUT of each small file);
4. the connector's peak RSS over its idle RSS.

    python3 bench/parts_bench.py [MiB [RATE_MiB_PER_S]]      (default 1023 20)
"""

import os
import socketserver
import sys
import threading
import time

from drafts_bench import Sink, curl_post, upload_seconds, vm, write_body
from harness import Stack
from upload_bench import curl_parts, curl_put

MiB = 1 << 20
AUDIO_FILES = 4


def set_rate(stack, rate):
    stack.sim_call("POST", "/__sim/limits", {"store_rate": rate})


def post(stack, body, content_type):
    """Posts the draft: (curl's time, the time to the first request to the
    service, which the connector sends once it has read the whole form)."""
    started = time.time()
    code, seconds = curl_post(f"http://127.0.0.1:{stack.port}/drafts", body, content_type)
    if code != 200:
        raise SystemExit(f"POST /drafts answered {code}")
    return seconds, stack.journal()[0]["time"] - started


def main():
    args = sys.argv[1:]
    mib = int(args[0]) if args else 1023
    rate = int(args[1]) * MiB if len(args) > 1 else 20 * MiB
    stack = Stack()
    try:
        tmp = stack.root / "tmp"
        tmp.mkdir()
        proc = stack.start_connector(TMPDIR=str(tmp))
        body = stack.root / "body.bin"
        files_dir = stack.root / "files"
        files_dir.mkdir()
        content_type, files = write_body(body, mib, files_dir, audio_files=AUDIO_FILES)
        files_size = sum(f.stat().st_size for f in files)
        idle = vm(proc.pid, "VmRSS")
        print(f"body {body.stat().st_size / MiB:.0f} MiB, {len(files)} files ({files_size / MiB:.0f} MiB), "
              f"{AUDIO_FILES} audio files of {files[0].stat().st_size / MiB:.0f} MiB; "
              f"load average {os.getloadavg()[0]:.1f}")

        sink = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Sink)
        threading.Thread(target=sink.serve_forever, daemon=True).start()
        _, copy_s = curl_post(f"http://127.0.0.1:{sink.server_address[1]}/", body, content_type)

        # 1. In parts at the limit, against one PUT per file at the limit.
        stack.reset()
        set_rate(stack, rate)
        parts_s, read_s = post(stack, body, content_type)
        handshakes = stack.tls_handshakes()["by_host"].get(stack.bucket_host("legal"))
        uploads_s = upload_seconds(stack.journal())
        single_puts = [float(curl_put(stack, f)[2]) for f in files[:AUDIO_FILES]]
        single_s = copy_s + sum(single_puts)
        print(f"1. limit {rate / MiB:.0f} MiB/s per connection: draft {parts_s:.2f} s "
              f"(reading the request {read_s:.2f} s, uploads {uploads_s:.2f} s, "
              f"{handshakes} TLS handshakes to the bucket); "
              f"single PUTs {single_s:.2f} s (copy {copy_s:.2f} s + PUTs "
              f"{' + '.join(f'{s:.2f}' for s in single_puts)} s); ratio {parts_s / single_s:.3f}")

        # 2. One connection dropped midway through a part of every file.
        stack.reset()
        set_rate(stack, rate)
        stack.faults({"PUT cos part": {"part": 2, "cut_after": 4 * MiB, "once_per_upload": True}})
        dropped_s, _ = post(stack, body, content_type)
        received = stack.sim_state()["store_bytes_received"]
        retried = sum(1 for e in stack.journal() if e["store"] and "partNumber=2&" in e["query"] + "&") - AUDIO_FILES
        print(f"2. one part dropped per file: draft {dropped_s:.2f} s, {retried} parts sent again, "
              f"store received {received / MiB:.1f} MiB for {files_size / MiB:.1f} MiB of files "
              f"({received / files_size:.3f}x)")

        # 3. No limit, against the floor.
        stack.reset()
        free_s, read_s = post(stack, body, content_type)
        uploads_s = upload_seconds(stack.journal())
        puts = [float(curl_put(stack, f)[2]) for f in files]
        floor_puts, small_puts = sum(puts), sum(puts[AUDIO_FILES:])
        floor_s = copy_s + floor_puts
        parts_floor = sum(curl_parts(stack, f) for f in files[:AUDIO_FILES])
        parts_floor_s = copy_s + parts_floor + small_puts
        print(f"3. no limit: draft {free_s:.2f} s (reading the request {read_s:.2f} s, uploads "
              f"{uploads_s:.2f} s); floor in single PUTs {floor_s:.2f} s "
              f"(copy {copy_s:.2f} s + PUTs {floor_puts:.2f} s), ratio {free_s / floor_s:.3f}; "
              f"floor in parts {parts_floor_s:.2f} s (copy {copy_s:.2f} s + audio in parts by curl "
              f"{parts_floor:.2f} s + the rest in PUTs {small_puts:.2f} s), ratio {free_s / parts_floor_s:.3f}")

        peak = vm(proc.pid, "VmHWM")
        print(f"4. connector RSS idle {idle:.1f} MiB, peak {peak:.1f} MiB (+{peak - idle:.1f} MiB); "
              f"load average {os.getloadavg()[0]:.1f}")
    finally:
        stack.close()


if __name__ == "__main__":
    main()
