"""The connector under Wine serves only programs of its own user, and holds its
port alone.

Wine names the process behind a loopback connection only when that process is
a Wine process holding the socket's descriptor: a Linux client (this test, curl)
is never named, so the connector cannot tell whose it is and closes the
connection without a reply, as it does on Linux for a peer it cannot name.
Through loopback_relay.exe, a Wine process of the same user, the same client is
served. The check is the connector's real one in both cases.

Needs GADRI_BIN_DIR: the folder of the cross-built programs.
"""

import json
import os
import pathlib
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

from wine import WinePrefix, windows_path

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "e2e"))
from expected import health_reply  # noqa: E402

BIN_DIR = pathlib.Path(os.environ.get("GADRI_BIN_DIR", "."))
CONNECTOR = BIN_DIR / "nadiro_connector_server.exe"
RELAY = BIN_DIR / "loopback_relay.exe"
DEFAULT_REPLY = health_reply()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, proc, seconds=30):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"exited with {proc.returncode} before listening on {port}")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.1)
    raise RuntimeError(f"nothing listens on {port} after {seconds} s")


def exchange(port, request, half_close=False, pause=0):
    """Sends `request` on a new connection to `port`, `pause` seconds after
    connecting, and reads until the connector closes it. A reset counts as the
    close (the connector closes a refused connection with the request unread).
    A read that times out fails."""
    with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
        time.sleep(pause)
        s.sendall(request)
        if half_close:
            s.shutdown(socket.SHUT_WR)
        data = b""
        while True:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                return data
            if not chunk:
                return data
            data += chunk


class PeerOwnerUnderWine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = pathlib.Path(tempfile.mkdtemp(prefix="wine-peer-"))
        cls.wine = WinePrefix(cls.root, font_links=False)
        cls.port = free_port()
        cls.settings = cls.root / "settings.toml"
        # Nothing listens at base_url: no request here reaches the service.
        cls.settings.write_text(f'listen_port = {cls.port}\nbase_url = "https://127.0.0.1:9"\n')
        cls.env = {"GADRI_NADIRO_SETTINGS": windows_path(cls.settings)}
        cls.connector = cls.wine.popen(CONNECTOR, env=cls.env, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE)
        wait_for_port(cls.port, cls.connector)
        cls.relay = cls.wine.popen(RELAY, cls.port, stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL, text=True)
        line = cls.relay.stdout.readline().strip()
        cls.relay_port = int(line.rsplit(":", 1)[1])
        wait_for_port(cls.relay_port, cls.relay)

    @classmethod
    def tearDownClass(cls):
        for proc in (cls.relay, cls.connector):
            if proc.poll() is None:
                proc.kill()
            proc.wait()
        for stream in (cls.relay.stdout, cls.connector.stdout, cls.connector.stderr):
            stream.close()
        cls.wine.close()
        shutil.rmtree(cls.root, ignore_errors=True)

    def request(self, extra=b""):
        # The Host names the connector's own port, as a browser's would.
        return (b"GET /x HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % self.port) + extra + b"\r\n"

    def test_a_linux_client_straight_to_the_connector_is_closed_without_a_reply(self):
        self.assertEqual(exchange(self.port, self.request()), b"")

    def test_the_same_client_through_a_wine_process_of_this_user_is_served(self):
        # The connector asks who its peer is as soon as it accepts, which may
        # be long before the client's first byte.
        for half_close, pause in ((False, 0), (True, 0), (False, 1)):
            with self.subTest(half_close=half_close, pause=pause):
                reply = exchange(self.relay_port, self.request(b"Connection: close\r\n"), half_close,
                                 pause)
                head, _, body = reply.partition(b"\r\n\r\n")
                self.assertTrue(head.startswith(b"HTTP/1.1 200 OK\r\n"), reply[:200])
                self.assertEqual(json.loads(body), DEFAULT_REPLY)

    def test_kept_alive_requests_through_the_relay_are_each_served(self):
        with socket.create_connection(("127.0.0.1", self.relay_port), timeout=20) as s:
            stream = s.makefile("rb")
            for _ in range(3):
                s.sendall(self.request())
                self.assertEqual(stream.readline(), b"HTTP/1.1 200 OK\r\n")
                length = None
                while (line := stream.readline()) != b"\r\n":
                    name, _, value = line.partition(b":")
                    if name.lower() == b"content-length":
                        length = int(value)
                self.assertEqual(json.loads(stream.read(length)), DEFAULT_REPLY)

    def test_a_second_connector_cannot_take_the_port(self):
        proc = self.wine.run(CONNECTOR, env=self.env, capture_output=True, timeout=60)
        self.assertNotEqual(proc.returncode, 0)
        self.assertIn(b"Address already in use", proc.stderr)
        # The first one still serves.
        reply = exchange(self.relay_port, self.request(b"Connection: close\r\n"))
        self.assertTrue(reply.startswith(b"HTTP/1.1 200 OK\r\n"), reply[:200])


if __name__ == "__main__":
    unittest.main()
