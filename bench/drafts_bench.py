#!/usr/bin/env python3
"""One POST /drafts of about 1 GiB (three audio files, a cover) through the
connector executable against the stand-in, with the time split into reading
the request and the pipeline, the connector's peak RSS, and, in the same run,
the loopback copy of the same bytes by curl to a sink as the limit.

    python3 bench/drafts_bench.py [MiB]        (default 1023)
"""

import http.server
import json
import os
import pathlib
import re
import socketserver
import subprocess
import sys
import threading
import time
import uuid

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
os.environ.setdefault("GADRI_BIN_DIR", str(ROOT / "build" / "bin"))
from harness import Stack  # noqa: E402

ARTIST = "林夜"
SELECTED = json.dumps([{"requested_name": ARTIST, "singer_id": "880001"}], ensure_ascii=False)


def write_body(path, total_mib):
    boundary = "----WebKitFormBoundary" + uuid.uuid4().hex[:16]
    block = os.urandom(8 << 20)
    fields = {"songName": "夜路", "artist": ARTIST, "selectedArtists": SELECTED, "audioCount": "3",
              "languages": "1", "issueRemark": "bench"}
    audio_size = ((total_mib << 20) - (1 << 20)) // 3
    with open(path, "wb") as f:
        for k, v in fields.items():
            f.write(f'--{boundary}\r\nContent-Disposition: form-data; name="{k}"\r\n\r\n{v}\r\n'.encode())
        for n in range(3):
            f.write(f'--{boundary}\r\nContent-Disposition: form-data; name="audio"; filename="夜路-0{n + 1}.wav"\r\n'
                    f'Content-Type: audio/wav\r\n\r\n'.encode())
            left = audio_size
            while left:
                chunk = block[:min(left, len(block))]
                f.write(chunk)
                left -= len(chunk)
            f.write(b"\r\n")
        f.write(f'--{boundary}\r\nContent-Disposition: form-data; name="cover"; filename="c.png"\r\n\r\n'.encode()
                + b"\x89PNG" + b"p" * 1000 + b"\r\n")
        f.write(f'--{boundary}\r\nContent-Disposition: form-data; name="contract"; filename="c.pdf"\r\n\r\n'.encode()
                + b"%PDF-1.4" + b"c" * 1000 + b"\r\n")
        f.write(f"--{boundary}--\r\n".encode())
    return f"multipart/form-data; boundary={boundary}"


class Sink(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def do_POST(self):
        left = int(self.headers["Content-Length"])
        buf = bytearray(1 << 20)
        view = memoryview(buf)
        while left:
            n = self.rfile.readinto(view[:min(left, len(buf))])
            if not n:
                break
            left -= n
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()


def curl_post(url, body, content_type):
    out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{time_total}",
                          "-H", f"Content-Type: {content_type}", "-H", "Expect:",
                          "-X", "POST", "-T", str(body), url], capture_output=True, text=True, check=True)
    code, seconds = out.stdout.split()
    return int(code), float(seconds)


def vm(pid, key):
    text = pathlib.Path(f"/proc/{pid}/status").read_text()
    return int(re.search(rf"{key}:\s+(\d+) kB", text).group(1)) / 1024


def main():
    mib = int(sys.argv[1]) if len(sys.argv) > 1 else 1023
    stack = Stack()
    try:
        tmp = stack.root / "tmp"
        tmp.mkdir()
        proc = stack.start_connector(TMPDIR=str(tmp))
        body = stack.root / "body.bin"
        content_type = write_body(body, mib)
        size = body.stat().st_size
        idle = vm(proc.pid, "VmRSS")

        sink = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Sink)
        threading.Thread(target=sink.serve_forever, daemon=True).start()
        _, sink_s = curl_post(f"http://127.0.0.1:{sink.server_address[1]}/", body, content_type)

        stack.reset()
        started = time.time()
        code, total_s = curl_post(f"http://127.0.0.1:{stack.port}/drafts", body, content_type)
        landing = next(e["time"] for e in stack.journal() if e["path"] == "/legal/index")
        read_s = landing - started
        peak = vm(proc.pid, "VmHWM")
        mb = size / (1 << 20)
        print(f"body {mb:.0f} MiB, reply {code}")
        print(f"loopback copy (curl to a sink): {sink_s:.2f} s, {mb / sink_s:.0f} MiB/s")
        print(f"POST /drafts total {total_s:.2f} s: reading the request {read_s:.2f} s "
              f"({mb / read_s:.0f} MiB/s), pipeline {total_s - read_s:.2f} s")
        print(f"connector RSS idle {idle:.1f} MiB, peak {peak:.1f} MiB (+{peak - idle:.1f} MiB)")
        deadline = time.time() + 5  # the directory goes right after the reply
        while os.listdir(tmp) and time.time() < deadline:
            time.sleep(0.05)
        print(f"temporary directories left: {len(os.listdir(tmp))}")
    finally:
        stack.close()


if __name__ == "__main__":
    main()
