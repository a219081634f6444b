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


def store_credentials(stack):
    """Temporary credentials for the material bucket, asked of the stand-in as the
    connector asks: (credentials, upload directory)."""
    ctx = ssl.create_default_context(cafile=str(stack.ca))
    conn = http.client.HTTPSConnection("127.0.0.1", stack.sim_port, context=ctx)
    conn.request("GET", "/legal/index", headers={"Cookie": COOKIE})
    csrf = re.search(r'content="([^"]+)"', conn.getresponse().read().decode()).group(1)
    day = time.strftime("%Y-%m-%d")
    query = urlencode({"dir": f"albums/material/{day}/x", "type": "material"})
    conn.request("GET", f"/file/getCosToken?{query}", headers={"Cookie": COOKIE, "X-CSRF-TOKEN": csrf})
    creds = json.loads(conn.getresponse().read())["data"]["credentials"]
    conn.close()
    return creds, f"albums/material/{day}/x"


def signed(stack, creds, method, key, params, headers):
    """(URL, header lines) of a request to the material bucket signed with `creds`."""
    host = f"legal-{STORAGE_ACCOUNT_ID}.cos.ap-shanghai.localhost:{stack.sim_port}"
    headers = [("host", host)] + headers + [("x-cos-security-token", creds["sessionToken"])]
    now = int(time.time())
    key_time = f"{now - 60};{now + 3600}"
    http_string = f"{method.lower()}\n/{key}\n{canonical(params)}\n{canonical(headers)}\n"
    to_sign = f"sha1\n{key_time}\n{hashlib.sha1(http_string.encode()).hexdigest()}\n"
    sign_key = hmac.new(creds["tmpSecretKey"].encode(), key_time.encode(), hashlib.sha1).hexdigest()
    signature = hmac.new(sign_key.encode(), to_sign.encode(), hashlib.sha1).hexdigest()
    auth = (f"q-sign-algorithm=sha1&q-ak={creds['tmpSecretId']}&q-sign-time={key_time}&q-key-time={key_time}"
            f"&q-header-list={';'.join(sorted(n for n, _ in headers))}"
            f"&q-url-param-list={';'.join(sorted(n.lower() for n, _ in params))}&q-signature={signature}")
    query = "&".join(f"{n}={cos_quote(v)}" if v else n for n, v in params)
    url = f"https://{host}/{cos_quote(key).replace('%2F', '/')}" + (f"?{query}" if query else "")
    return url, headers + [("authorization", auth)]


def md5_of(path):
    digest = hashlib.md5()
    with open(path, "rb") as f:
        for piece in iter(lambda: f.read(MiB), b""):
            digest.update(piece)
    return digest.digest()


def curl_command(stack, headers, name="curl-headers"):
    """curl's arguments for a request with these headers, which go through an
    owner-only file so that no credential shows in the process list."""
    header_file = stack.root / name
    header_file.write_text("".join(f"{n}: {v}\n" for n, v in headers))
    os.chmod(header_file, 0o600)
    return ["curl", "-sS", "-f", "--http1.1", "--cacert", str(stack.ca), "-H", f"@{header_file}", "-H", "Expect:"]


def curl_put(stack, path):
    """The same upload made by curl: credentials from the stand-in, signature made here."""
    creds, upload_dir = store_credentials(stack)
    key = f"{upload_dir}/curl-peer.wav"
    url, headers = signed(stack, creds, "PUT", key, [],
                          [("content-length", str(path.stat().st_size)),
                           ("content-md5", base64.b64encode(md5_of(path)).decode()),
                           ("content-type", "audio/x-wav")])
    # curl's own time of the transfer goes to stdout; timed() gives the wall time.
    return timed(curl_command(stack, headers) + ["-o", "/dev/null", "-w", "%{time_total}", "-T", str(path), url],
                 os.environ)


def curl_parts(stack, path, part_size=8 * MiB, in_flight=4):
    """The same file put by curl as a multipart upload: parts of `part_size`,
    `in_flight` curl processes at once (a new TLS connection each), started and
    completed by this script. The parts' MD5s and files are prepared first;
    returns the seconds from the start of the upload to its completion."""
    creds, upload_dir = store_credentials(stack)
    key = f"{upload_dir}/curl-parts-peer.wav"
    size = path.stat().st_size
    parts = []
    with open(path, "rb") as f:
        for n, start in enumerate(range(0, size, part_size), 1):
            part = stack.root / f"curl-part-{n}"
            part.write_bytes(f.read(part_size))
            parts.append((n, part, base64.b64encode(md5_of(part)).decode()))
    ctx = ssl.create_default_context(cafile=str(stack.ca))
    host = f"legal-{STORAGE_ACCOUNT_ID}.cos.ap-shanghai.localhost:{stack.sim_port}"

    def store_request(method, params, headers, body=b""):
        url, signed_headers = signed(stack, creds, method, key, params, headers)
        conn = http.client.HTTPSConnection("127.0.0.1", stack.sim_port, context=ctx)
        conn.request(method, url[url.index("/", 8):], body=body,
                     headers={n: v for n, v in signed_headers if n != "host"} | {"Host": host})
        reply = conn.getresponse()
        text = reply.read().decode()
        conn.close()
        if reply.status != 200:
            raise SystemExit(f"{method} {params} answered {reply.status}")
        return text

    start = time.perf_counter()
    upload_id = re.search(r"<UploadId>([^<]+)</UploadId>",
                          store_request("POST", [("uploads", "")], [("content-length", "0")])).group(1)
    etags, running = {}, []
    for n, part, md5 in parts:
        while len(running) >= in_flight:
            for proc in running:
                if proc.poll() is not None:
                    running.remove(proc)
                    etags[proc.part] = proc.stdout.read().strip()
                    break
            else:
                time.sleep(0.002)
        url, headers = signed(stack, creds, "PUT", key, [("partNumber", str(n)), ("uploadId", upload_id)],
                              [("content-length", str(part.stat().st_size)), ("content-md5", md5)])
        proc = subprocess.Popen(curl_command(stack, headers, f"curl-headers-{n}")
                                + ["-o", "/dev/null", "-w", "%header{etag}", "-T", str(part), url],
                                stdout=subprocess.PIPE, text=True)
        proc.part = n
        running.append(proc)
    for proc in running:
        proc.wait()
        etags[proc.part] = proc.stdout.read().strip()
    body = "<CompleteMultipartUpload>" + "".join(
        f"<Part><PartNumber>{n}</PartNumber><ETag>{etags[n]}</ETag></Part>" for n in sorted(etags)) + \
        "</CompleteMultipartUpload>"
    store_request("POST", [("uploadId", upload_id)], [("content-length", str(len(body)))], body.encode())
    seconds = time.perf_counter() - start
    for _, part, _ in parts:
        part.unlink()
    return seconds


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
