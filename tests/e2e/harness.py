"""Starts the stand-in service and the real executables for end-to-end tests.

Each test module makes one Stack: a stand-in on a free port with its own state
folder, a settings file pointing at it, a cookie file, and (on demand) the
connector executable on another free port. Everything lives in one temporary
folder that is removed at the end; every program started through a Stack has
its HOME and its TMPDIR in there, so that nothing it writes or sweeps lies
outside.
"""

import http.client
import json
import os
import pathlib
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time

SOURCE_DIR = pathlib.Path(os.environ.get("GADRI_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
BIN_DIR = pathlib.Path(os.environ.get("GADRI_BIN_DIR", SOURCE_DIR / "build" / "bin"))
SIM = SOURCE_DIR / "sim" / "nadiro_sim.py"
COOKIE = "sid=demo-session; uid=10001"
ORIGIN = "https://gadri.example"
STORAGE_ACCOUNT_ID = 1250000000


def proc_status(pid):
    """Fields of /proc/PID/status by name, values as text."""
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    return fields


def sanitizer_of(pid):
    """The sanitizer that a running program was built with, by name, or None.

    A sanitizer's runtime keeps shadow memory, quarantined blocks and reports
    of its own, so a memory figure taken of such a build says little about the
    program: tests that hold a budget say so and leave the figure unjudged.
    The runtime's entry point is named in the executable whether the runtime
    is linked in or loaded beside it."""
    import mmap
    with open(f"/proc/{pid}/exe", "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as image:
        for symbol, name in ((b"__asan_init", "AddressSanitizer"), (b"__tsan_init", "ThreadSanitizer")):
            if image.find(symbol) >= 0:
                return name
    return None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, proc, timeout=20.0):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"process exited with {proc.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"port {port} did not open")


class Stack:
    def __init__(self, extra_settings="", web_origins=(ORIGIN, "https://www.gadri.example")):
        self.web_origins = list(web_origins)
        self.root = pathlib.Path(tempfile.mkdtemp(prefix="gadri-e2e-"))
        self.home = self.root / "home"
        self.home.mkdir()
        self.tmpdir = self.root / "tmpdir"
        self.tmpdir.mkdir()
        self.state = self.root / "sim"
        self.sim_port = free_port()
        self.sim = subprocess.Popen(
            # h2 is offered as the real service offers it: the connector must
            # still speak HTTP/1.1.
            [sys.executable, str(SIM), "--port", str(self.sim_port), "--state", str(self.state), "--cookie", COOKIE,
             "--offer-h2"],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
            env={**os.environ, "HOME": str(self.home), "TMPDIR": str(self.tmpdir)})
        self.sim_banner = self.sim.stdout.readline()
        wait_for_port(self.sim_port, self.sim)
        self.ca = self.state / "ca.pem"
        self.cookie_file = self.home / "nadiro-cookie.txt"
        self.cookie_file.write_text(COOKIE + "\n")
        os.chmod(self.cookie_file, 0o600)
        self.port = free_port()
        self.settings = self.root / "settings.toml"
        self.settings.write_text(self.settings_text(extra_settings))
        self.connector = None

    def settings_text(self, extra=""):
        return (
            f'base_url = "https://127.0.0.1:{self.sim_port}"\n'
            f'ca_bundle = "{self.ca}"\n'
            f'object_store_domain = "localhost:{self.sim_port}"\n'
            f'storage_account_id = {STORAGE_ACCOUNT_ID}\n'
            f'listen_port = {self.port}\n'
            f'stamper = "测试-13800000000"\n'
            f'allowed_web_origins = {json.dumps(self.web_origins)}\n'
            + extra)

    def env(self, **overrides):
        env = dict(os.environ)
        env.update({
            "HOME": str(self.home),
            "TMPDIR": str(self.tmpdir),
            "GADRI_NADIRO_SETTINGS": str(self.settings),
            "NADIRO_COOKIE_FILE": str(self.cookie_file),
            "LC_ALL": "C.UTF-8",
        })
        for k, v in overrides.items():
            if v is None:
                env.pop(k, None)
            else:
                env[k] = v
        return env

    def start_connector(self, preexec_fn=None, **env_overrides):
        self.connector = subprocess.Popen(
            [str(BIN_DIR / "nadiro_connector_server")], env=self.env(**env_overrides),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=preexec_fn)
        self.start_line = self.connector.stdout.readline().decode("utf-8")
        wait_for_port(self.port, self.connector)
        return self.connector

    def stop_connector(self):
        if self.connector and self.connector.poll() is None:
            self.connector.kill()
            self.connector.wait()
        if self.connector:
            self.connector.stdout.close()
            self.connector.stderr.close()
        self.connector = None

    def stop_connector_and_collect_output(self):
        """Stops the connector; returns what it wrote after the start line, (stdout, stderr) as text."""
        self.connector.kill()
        self.connector.wait()
        out = self.connector.stdout.read().decode("utf-8", "replace")
        err = self.connector.stderr.read().decode("utf-8", "replace")
        self.stop_connector()
        return out, err

    def close(self):
        self.stop_connector()
        if self.sim.poll() is None:
            self.sim.kill()
            self.sim.wait()
        self.sim.stdout.close()
        shutil.rmtree(self.root, ignore_errors=True)

    # -- the stand-in
    def sim_call(self, method, path, body=None):
        ctx = ssl.create_default_context(cafile=str(self.ca))
        conn = http.client.HTTPSConnection("127.0.0.1", self.sim_port, context=ctx, timeout=30)
        payload = json.dumps(body).encode() if body is not None else None
        conn.request(method, path, body=payload, headers={"Content-Type": "application/json"})
        reply = json.loads(conn.getresponse().read() or b"null")
        conn.close()
        return reply

    def faults(self, faults):
        self.sim_call("POST", "/__sim/faults", faults)

    def reset(self):
        self.sim_call("POST", "/__sim/reset", {})

    def sim_state(self):
        return self.sim_call("GET", "/__sim/state")

    def stored_material(self, name):
        """The file registered under `name`: (its record, the store's object,
        the object's bytes)."""
        state = self.sim_state()
        record = next(f for f in state["files"].values() if f["name"] == name)
        obj = state["objects"][f"{record['bucket']}/{record['url']}"]
        return record, obj, (self.state / "objects" / obj["file"]).read_bytes()

    def issued_secrets(self):
        """Every secret of the temporary credentials the stand-in has handed out,
        for checks that none of them reaches an output."""
        issued = self.state / "issued_credentials.jsonl"
        lines = issued.read_text().splitlines() if issued.exists() else []
        return [secret for line in lines for secret in json.loads(line)]

    def tls_handshakes(self):
        """TLS handshakes the stand-in completed since its last reset, by Host."""
        return self.sim_call("GET", "/__sim/tls")

    def bucket_host(self, bucket):
        """The Host value of an object-store bucket: "legal" or "legal-online"."""
        return f"{bucket}-{STORAGE_ACCOUNT_ID}.cos.ap-shanghai.localhost:{self.sim_port}"

    def journal(self):
        path = self.state / "journal.jsonl"
        return [json.loads(line) for line in path.read_text(encoding="utf-8").splitlines() if line]

    # -- the connector
    @property
    def host(self):
        """The Host value that the connector serves, as bytes for raw requests."""
        return b"127.0.0.1:%d" % self.port

    def request(self, method, path, body=None, headers=None):
        """One request on a new connection; returns (status, headers list, parsed body)."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        conn.request(method, path, body=body, headers=headers or {})
        resp = conn.getresponse()
        raw = resp.read()
        conn.close()
        return resp.status, resp.getheaders(), (json.loads(raw) if raw else None)

    def raw(self, data, read_until_close=True, timeout=30):
        """Sends bytes on a new connection; returns every byte received until the server closes.

        The server must close within `timeout` seconds: a connection still
        open then fails the test. With read_until_close False, returns what
        the first read brings.
        """
        deadline = time.monotonic() + timeout
        with socket.create_connection(("127.0.0.1", getattr(self, "client_port", self.port)), timeout=timeout) as s:
            s.sendall(data)
            chunks = []
            while True:
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise AssertionError(f"the connector did not close the connection within {timeout} s")
                s.settimeout(remaining)
                try:
                    chunk = s.recv(65536)
                except socket.timeout:
                    raise AssertionError(f"the connector did not close the connection within {timeout} s") from None
                if not chunk:
                    break
                chunks.append(chunk)
                if not read_until_close:
                    break
            return b"".join(chunks)


def assert_emptied(case, folder, seconds=10):
    """Fails `case` unless `folder` is empty within `seconds`: every request's
    folder goes when its request or job ends, whatever the outcome."""
    deadline = time.time() + seconds
    while os.listdir(folder) and time.time() < deadline:
        time.sleep(0.05)
    case.assertEqual(os.listdir(folder), [])


def split_reply(raw):
    """Splits one raw reply into (status line, [(name, value)], body bytes)."""
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = [tuple(line.split(": ", 1)) for line in lines[1:]]
    return lines[0], headers, body
