#!/usr/bin/env python3
"""One POST /drafts of about 1 GiB (three audio files, a cover, a lyric text
and a contract) through the connector executable against the stand-in, from
the first byte of the request to the reply, against its floor measured in the
same round: a loopback copy of the same request by curl to a sink, plus one
`curl -T` PUT of each of the six files to the same stand-in. Prints, per round
and as the median over the rounds: the connector's time and its ratio to the
floor, the time it spent outside the object uploads (reading the request and
every service call), and its peak RSS.

    python3 bench/drafts_bench.py [--wine] [MiB [ROUNDS]]        (default 1023 3)

With --wine, the connector is the Windows build (build-windows/bin) under
Wine, against the same stand-in, client and floor on Linux.
"""

import http.server
import json
import os
import pathlib
import re
import socketserver
import statistics
import subprocess
import sys
import threading
import time
import uuid

ROOT = pathlib.Path(__file__).resolve().parents[1]
WINE = "--wine" in sys.argv[1:]
ARGS = [a for a in sys.argv[1:] if a != "--wine"]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
os.environ.setdefault("GADRI_BIN_DIR", str(ROOT / ("build-windows" if WINE else "build") / "bin"))
if WINE:
    sys.path.insert(0, str(ROOT / "tests" / "windows"))
    from wine_stack import WineStack as Stack  # noqa: E402
else:
    from harness import Stack  # noqa: E402
from upload_bench import curl_put  # noqa: E402

ARTIST = "林夜"
SELECTED = json.dumps([{"requested_name": ARTIST, "singer_id": "880001"}], ensure_ascii=False)


def write_body(path, total_mib, files_dir, audio_files=3):
    """Writes the request body, and each of its files alone into files_dir
    (for the floor's PUTs); returns (content type, [file paths]), the audio
    files first."""
    boundary = "----WebKitFormBoundary" + uuid.uuid4().hex[:16]
    block = os.urandom(8 << 20)
    fields = {"songName": "夜路", "artist": ARTIST, "selectedArtists": SELECTED, "audioCount": str(audio_files),
              "languages": "1", "issueRemark": "bench", "lyricsMode": "txt-fill"}
    audio_size = ((total_mib << 20) - (1 << 20)) // audio_files
    small = [("cover", "c.png", b"\x89PNG" + b"p" * 1000),
             ("lyrics", "歌词.txt", "夜路\r\n作词：林夜\r\n\r\n第一行\r\n".encode("utf-8")),
             ("contract", "c.pdf", b"%PDF-1.4" + b"c" * 1000)]
    paths = []
    with open(path, "wb") as f:
        for k, v in fields.items():
            f.write(f'--{boundary}\r\nContent-Disposition: form-data; name="{k}"\r\n\r\n{v}\r\n'.encode())
        for n in range(audio_files):
            name = f"夜路-0{n + 1}.wav"
            f.write(f'--{boundary}\r\nContent-Disposition: form-data; name="audio"; filename="{name}"\r\n'
                    f'Content-Type: audio/wav\r\n\r\n'.encode())
            paths.append(files_dir / name)
            with open(paths[-1], "wb") as alone:
                left = audio_size
                while left:
                    chunk = block[:min(left, len(block))]
                    f.write(chunk)
                    alone.write(chunk)
                    left -= len(chunk)
            f.write(b"\r\n")
        for field, name, content in small:
            f.write(f'--{boundary}\r\nContent-Disposition: form-data; name="{field}"; filename="{name}"\r\n\r\n'
                    .encode() + content + b"\r\n")
            paths.append(files_dir / name)
            paths[-1].write_bytes(content)
        f.write(f"--{boundary}--\r\n".encode())
    return f"multipart/form-data; boundary={boundary}", paths


def upload_seconds(journal):
    """Time the connector spent in object uploads, from the stand-in's journal:
    each file's from the arrival of its first request to the store (its PUT,
    or the start of its upload in parts) to the next request to the service
    (the registration), which the connector sends as soon as the store's
    last reply is in."""
    total, start = 0.0, None
    for entry in journal:
        if entry["store"] and start is None:
            start = entry["time"]
        elif not entry["store"] and start is not None:
            total += entry["time"] - start
            start = None
    return total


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


def curl_post(url, body, content_type, host=None):
    out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{time_total}",
                          *(["-H", f"Host: {host}"] if host else []),
                          "-H", f"Content-Type: {content_type}", "-H", "Expect:",
                          "-X", "POST", "-T", str(body), url], capture_output=True, text=True, check=True)
    code, seconds = out.stdout.split()
    return int(code), float(seconds)


def vm(pid, key):
    text = pathlib.Path(f"/proc/{pid}/status").read_text()
    return int(re.search(rf"{key}:\s+(\d+) kB", text).group(1)) / 1024


def main():
    mib = int(ARGS[0]) if len(ARGS) > 0 else 1023
    rounds = int(ARGS[1]) if len(ARGS) > 1 else 3
    stack = Stack()
    try:
        if WINE:
            # Wine gives its programs the prefix's own Temp folder.
            proc = stack.start_connector()
            tmp = stack.wine.temp_folder()
            tmp_names = lambda: [n for n in os.listdir(tmp) if n.startswith("gadri-nadiro-")]  # noqa: E731
        else:
            tmp = stack.root / "tmp"
            tmp.mkdir()
            proc = stack.start_connector(TMPDIR=str(tmp))
            tmp_names = lambda: os.listdir(tmp)  # noqa: E731
        body = stack.root / "body.bin"
        files_dir = stack.root / "files"
        files_dir.mkdir()
        content_type, files = write_body(body, mib, files_dir)
        size = body.stat().st_size
        mb = size / (1 << 20)
        idle = vm(proc.pid, "VmRSS")
        print(f"body {mb:.0f} MiB, {len(files)} files; load average {os.getloadavg()[0]:.1f}")

        sink = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Sink)
        threading.Thread(target=sink.serve_forever, daemon=True).start()
        rows = []
        for n in range(rounds):
            _, copy_s = curl_post(f"http://127.0.0.1:{sink.server_address[1]}/", body, content_type)
            stack.reset()
            # Under Wine the client goes through the stack's relay (see wine_stack.py).
            code, total_s = curl_post(f"http://127.0.0.1:{getattr(stack, 'client_port', stack.port)}/drafts",
                                      body, content_type, host=f"127.0.0.1:{stack.port}")
            if code != 200:
                raise SystemExit(f"POST /drafts answered {code}")
            journal = stack.journal()
            outside_s = total_s - upload_seconds(journal)
            put_s = sum(float(curl_put(stack, f)[2]) for f in files)  # curl's own time_total
            floor_s = copy_s + put_s
            rows.append((total_s, floor_s, total_s / floor_s, outside_s, copy_s, put_s))
            print(f"round {n + 1}: connector {total_s:.2f} s, floor {floor_s:.2f} s (copy {copy_s:.2f} s + "
                  f"PUTs {put_s:.2f} s), ratio {total_s / floor_s:.3f}, outside uploads {outside_s:.2f} s; "
                  f"load {os.getloadavg()[0]:.1f}")
        peak = vm(proc.pid, "VmHWM")
        med = [statistics.median(r[i] for r in rows) for i in range(6)]
        print(f"median of {rounds}: connector {med[0]:.2f} s, floor {med[1]:.2f} s (copy {med[4]:.2f} s + "
              f"PUTs {med[5]:.2f} s), ratio {med[2]:.3f}, outside uploads {med[3]:.2f} s")
        print(f"connector RSS idle {idle:.1f} MiB, peak {peak:.1f} MiB (+{peak - idle:.1f} MiB)")
        deadline = time.time() + 5  # the directory goes right after the reply
        while tmp_names() and time.time() < deadline:
            time.sleep(0.05)
        print(f"temporary directories left: {len(tmp_names())}")
    finally:
        stack.close()


if __name__ == "__main__":
    main()
