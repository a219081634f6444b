"""The end-to-end Stack of ../e2e with the Windows programs under Wine.

The stand-in runs on Linux as in every other suite; the connector and the
tool are the cross-built .exe files, started in one Wine prefix of the
Stack's own. Paths the programs read (settings, cookie file, CA bundle,
material folders) are handed over in Wine's Z: form.
"""

import http.client
import json
import pathlib
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "e2e"))

import harness  # noqa: E402
import wine  # noqa: E402
from wine import windows_path  # noqa: E402,F401


def toml_literal(text):
    """A TOML literal string (no escapes), for Windows paths with backslashes."""
    assert "'" not in text and "\n" not in text, text
    return f"'{text}'"


class WineStack(harness.Stack):
    def __init__(self, extra_settings="", display=None, **kwargs):
        super().__init__(extra_settings, **kwargs)
        self.wine = wine.WinePrefix(self.root, display=display)
        # Where clients connect: the relay once the connector runs.
        self.client_port = self.port
        self.relay = None

    def settings_text(self, extra=""):
        return (
            f'base_url = "https://127.0.0.1:{self.sim_port}"\n'
            f'ca_bundle = {toml_literal(windows_path(self.ca))}\n'
            f'object_store_domain = "localhost:{self.sim_port}"\n'
            f'storage_account_id = {harness.STORAGE_ACCOUNT_ID}\n'
            f'listen_port = {self.port}\n'
            f'stamper = "测试-13800000000"\n'
            f'allowed_web_origins = {json.dumps(self.web_origins)}\n'
            + extra)

    def program(self, name):
        return harness.BIN_DIR / f"{name}.exe"

    def env(self, **overrides):
        env = super().env(**overrides)
        for name in ("GADRI_NADIRO_SETTINGS", "NADIRO_COOKIE_FILE"):
            if name in env and env[name].startswith("/"):
                env[name] = windows_path(env[name])
        return env

    def start_connector(self, **env_overrides):
        """Starts the connector, and the relay that its clients go through.

        Wine names the process behind a loopback connection only when it is
        a Wine process: a Linux client is never named, and the connector
        closes its connections unanswered, as it must for a peer whose user
        it cannot tell. So the clients of these tests reach it through
        loopback_relay.exe, a Wine process of the same user that forwards
        bytes both ways; the connector's own check decides as it would for a
        browser on Windows.
        """
        self.connector = self.wine.popen(self.program("nadiro_connector_server"), env=self.env(**env_overrides),
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.start_line = self.connector.stdout.readline().decode("utf-8")
        harness.wait_for_port(self.port, self.connector, timeout=60)
        if self.relay is None:
            self.relay = self.wine.popen(self.program("loopback_relay"), self.port, stdout=subprocess.PIPE,
                                         stderr=subprocess.DEVNULL, text=True)
            line = self.relay.stdout.readline().strip()
            self.client_port = int(line.rsplit(":", 1)[1])
            harness.wait_for_port(self.client_port, self.relay, timeout=60)
        return self.connector

    def stop_relay(self):
        if self.relay is not None:
            if self.relay.poll() is None:
                self.relay.kill()
            self.relay.wait()
            self.relay.stdout.close()
            self.relay = None

    def run_tool(self, *args, cwd, timeout=120, **env_overrides):
        return self.wine.run(self.program("nadiro_create_instrumental_draft"), *args, cwd=cwd,
                             env=self.env(**env_overrides), capture_output=True, timeout=timeout)

    def close(self):
        self.stop_relay()
        self.stop_connector()
        self.wine.close()
        super().close()

    def request(self, method, path, body=None, headers=None):
        """As Stack.request, over client_port, with the connector's own Host."""
        conn = http.client.HTTPConnection("127.0.0.1", self.client_port, timeout=60)
        conn.request(method, path, body=body, headers={"Host": f"127.0.0.1:{self.port}", **(headers or {})})
        resp = conn.getresponse()
        raw = resp.read()
        conn.close()
        return resp.status, resp.getheaders(), (json.loads(raw) if raw else None)
