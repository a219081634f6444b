#!/usr/bin/env python3
"""Large material upload through the stand-in: throughput and peak memory.

    python3 bench/upload_bench.py [MiB]        (default 320)

Starts the stand-in, writes a file of the given size and uploads it with
build/bin/upload_driver (token, MD5 pass, signed PUT streamed from disk,
registration) under /usr/bin/time -v; a 1 KiB upload gives the baseline
memory. The peer in the same run is curl PUTting the same file to the same
stand-in with a signature made here (the PUT alone: no MD5 pass, no service
calls). Needs a build with tests (the driver lives there) and /usr/bin/time.
"""

import base64
import hashlib
import hmac
import json
import http.client
import os
import pathlib
import re
import ssl
import subprocess
import sys
import time
from urllib.parse import urlencode

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
sys.path.insert(0, str(ROOT / "sim"))
from harness import BIN_DIR, COOKIE, STORAGE_ACCOUNT_ID, Stack  # noqa: E402
from ops_upload import canonical, cos_quote  # noqa: E402

MiB = 1 << 20


def timed(args, env):
    """Runs a command under /usr/bin/time -v; returns (seconds, peak RSS in KiB, stdout)."""
    start = time.perf_counter()
    proc = subprocess.run(["/usr/bin/time", "-v", *args], env=env, capture_output=True, text=True)
    seconds = time.perf_counter() - start
    if proc.returncode != 0:
        raise SystemExit(f"{args[0]} failed with {proc.returncode}")
    rss = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", proc.stderr).group(1))
    return seconds, rss, proc.stdout


def write_file(path, size):
    block = os.urandom(MiB)
    with open(path, "wb") as f:
        for i in range(size // MiB):
            f.write(block[:8] + i.to_bytes(8, "big") + block[16:])


def peak_rss_kib(pid):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    return 0


def curl_put(stack, path):
    """The same upload made by curl: credentials from the stand-in, signature made here."""
    ctx = ssl.create_default_context(cafile=str(stack.ca))
    conn = http.client.HTTPSConnection("127.0.0.1", stack.sim_port, context=ctx)
    conn.request("GET", "/legal/index", headers={"Cookie": COOKIE})
    csrf = re.search(r'content="([^"]+)"', conn.getresponse().read().decode()).group(1)
    day = time.strftime("%Y-%m-%d")
    query = urlencode({"dir": f"albums/material/{day}/x", "type": "material"})
    conn.request("GET", f"/file/getCosToken?{query}", headers={"Cookie": COOKIE, "X-CSRF-TOKEN": csrf})
    creds = json.loads(conn.getresponse().read())["data"]["credentials"]
    conn.close()

    digest = hashlib.md5()
    with open(path, "rb") as f:
        for piece in iter(lambda: f.read(MiB), b""):
            digest.update(piece)
    key = f"albums/material/{day}/x/curl-peer.wav"
    headers = [("host", f"legal-{STORAGE_ACCOUNT_ID}.cos.ap-shanghai.localhost:{stack.sim_port}"),
               ("content-length", str(path.stat().st_size)),
               ("content-md5", base64.b64encode(digest.digest()).decode()),
               ("content-type", "audio/x-wav"),
               ("x-cos-security-token", creds["sessionToken"])]
    now = int(time.time())
    key_time = f"{now - 60};{now + 3600}"
    http_string = f"put\n/{key}\n\n{canonical(headers)}\n"
    to_sign = f"sha1\n{key_time}\n{hashlib.sha1(http_string.encode()).hexdigest()}\n"
    sign_key = hmac.new(creds["tmpSecretKey"].encode(), key_time.encode(), hashlib.sha1).hexdigest()
    signature = hmac.new(sign_key.encode(), to_sign.encode(), hashlib.sha1).hexdigest()
    auth = (f"q-sign-algorithm=sha1&q-ak={creds['tmpSecretId']}&q-sign-time={key_time}&q-key-time={key_time}"
            f"&q-header-list={';'.join(n for n, _ in sorted(headers))}&q-url-param-list=&q-signature={signature}")
    # The headers go through a file so that no credential shows in the process list.
    header_file = stack.root / "curl-headers"
    header_file.write_text("".join(f"{n}: {v}\n" for n, v in headers + [("authorization", auth)]))
    os.chmod(header_file, 0o600)
    url = f"https://{headers[0][1]}/{cos_quote(key).replace('%2F', '/')}"
    # curl's own time of the transfer goes to stdout; timed() gives the wall time.
    return timed(["curl", "-sS", "-f", "--http1.1", "-o", "/dev/null", "-w", "%{time_total}", "--cacert", str(stack.ca), "-H", f"@{header_file}",
                  "-H", "Expect:", "-T", str(path), url], os.environ)


def main():
    size = int(sys.argv[1] if len(sys.argv) > 1 else 320) * MiB
    driver = BIN_DIR / "upload_driver"
    if not driver.exists():
        raise SystemExit(f"{driver} is missing: build with tests")
    stack = Stack()
    try:
        small, big = stack.root / "small.wav", stack.root / "big.wav"
        small.write_bytes(b"RIFF" + bytes(1020))
        write_file(big, size)
        env = stack.env()
        _, base_rss, _ = timed([str(driver), "audio", str(small)], env)
        seconds, rss, _ = timed([str(driver), "audio", str(big)], env)
        sim_rss = peak_rss_kib(stack.sim.pid)
        # The stand-in journals each request when its head arrives: the gaps
        # split the driver's run into the MD5 pass and the PUT.
        times = {(e["method"], e["store"]): e["time"] for e in stack.journal()}
        md5_pass = times[("PUT", True)] - times[("GET", False)]
        put = times[("POST", False)] - times[("PUT", True)]
        stored = stack.sim_state()["files"]
        assert any(f["size"] == size for f in stored.values()), "the large file was not registered"
        peer_seconds, peer_rss, _ = curl_put(stack, big)
    finally:
        stack.close()

    mib = size / MiB
    print(f"file: {mib:.0f} MiB")
    print(f"upload_driver: {seconds:.2f} s, {mib / seconds:.0f} MiB/s (MD5 pass + token + PUT + registration), "
          f"peak RSS {rss / 1024:.1f} MiB (1 KiB upload: {base_rss / 1024:.1f} MiB)")
    print(f"  of which MD5 pass {md5_pass:.2f} s, PUT {put:.2f} s ({mib / put:.0f} MiB/s)")
    print(f"curl -T (peer, PUT only): {peer_seconds:.2f} s, {mib / peer_seconds:.0f} MiB/s, "
          f"peak RSS {peer_rss / 1024:.1f} MiB")
    print(f"stand-in peak RSS over the run: {sim_rss / 1024:.1f} MiB")


if __name__ == "__main__":
    main()
