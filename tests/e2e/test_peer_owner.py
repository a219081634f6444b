"""Only the user's own programs are served: a connector running as one account
answers a program of another account with 403 before any route runs, and
closes the connection; a program of its own account is served.

Runs the connector and curl as the two unprivileged accounts named in
GADRI_PEER_ACCOUNTS ("owner other", e.g. "gadri-test gadri-peer"), so it needs
root; otherwise it is skipped. This process only starts them and reads what
comes back.
"""

import json
import os
import pathlib
import pwd
import shutil
import socket
import stat
import subprocess
import tempfile
import time
import unittest

from expected import FOREIGN_PEER, health_reply
from harness import BIN_DIR, ORIGIN, free_port, split_reply, wait_for_port

EXTENSION_ID = "abcdefghijklmnopabcdefghijklmnop"
EXTENSION = "chrome-extension://" + EXTENSION_ID
DEFAULT_REPLY = health_reply()
REFUSAL = {"ok": False, "message": FOREIGN_PEER}

OWNER = OTHER = None  # pwd entries: the connector's account and another one
ROOT = PORT = CONNECTOR = COOKIE_FILE = None


def unavailable(reason):
    """Skips the module, unless GADRI_PEER_REQUIRED=1 (./test.sh as root) says it must run."""
    if os.environ.get("GADRI_PEER_REQUIRED") == "1":
        return RuntimeError("the two-account test cannot run: " + reason)
    return unittest.SkipTest(reason)


def reachable_by_others(path):
    """True when every folder from / down to `path` lets other accounts through."""
    path = pathlib.Path(path).resolve()
    return all(os.stat(d).st_mode & stat.S_IXOTH for d in [*reversed(path.parents), path])


def temp_base():
    """The test's temporary location when other accounts can pass through it, else the system's."""
    for base in (tempfile.gettempdir(), "/tmp"):
        if reachable_by_others(base):
            return base
    raise unavailable("other accounts cannot reach any temporary folder")


def accounts():
    if os.geteuid() != 0:
        raise unavailable("needs root to run the connector and its clients as two other accounts")
    names = os.environ.get("GADRI_PEER_ACCOUNTS", "").split()
    if len(names) != 2 or names[0] == names[1]:
        raise unavailable('GADRI_PEER_ACCOUNTS does not name two accounts, e.g. "gadri-test gadri-peer"')
    entries = []
    for name in names:
        try:
            entry = pwd.getpwnam(name)
        except KeyError:
            raise unavailable(f"account {name} of GADRI_PEER_ACCOUNTS does not exist") from None
        if entry.pw_uid == 0:
            raise unavailable(f"account {name} of GADRI_PEER_ACCOUNTS is not unprivileged")
        entries.append(entry)
    return entries


def as_account(entry):
    def drop():
        os.setgroups([])
        os.setgid(entry.pw_gid)
        os.setuid(entry.pw_uid)
    return drop


def account_folder(name, entry):
    folder = ROOT / name
    folder.mkdir(mode=0o700)
    os.chown(folder, entry.pw_uid, entry.pw_gid)
    return folder


def setUpModule():
    global OWNER, OTHER, ROOT, PORT, CONNECTOR, COOKIE_FILE
    OWNER, OTHER = accounts()
    binary = BIN_DIR / "nadiro_connector_server"
    if subprocess.run(["test", "-x", str(binary)], preexec_fn=as_account(OWNER)).returncode != 0:
        raise unavailable(f"the account {OWNER.pw_name} cannot run {binary}")
    ROOT = pathlib.Path(tempfile.mkdtemp(prefix="gadri-peer-e2e-", dir=temp_base()))
    try:
        # Others may pass through, not list; each account's folders are its own.
        os.chmod(ROOT, 0o711)
        home, tmp = account_folder("owner-home", OWNER), account_folder("owner-tmp", OWNER)
        COOKIE_FILE = home / "nadiro-cookie"
        PORT = free_port()
        settings = ROOT / "settings.toml"
        settings.write_text(f'listen_port = {PORT}\nallowed_extension_ids = ["{EXTENSION_ID}"]\n')
        os.chmod(settings, 0o644)
        env = {"PATH": "/usr/bin:/bin", "HOME": str(home), "TMPDIR": str(tmp), "LC_ALL": "C.UTF-8",
               "GADRI_NADIRO_SETTINGS": str(settings), "NADIRO_COOKIE_FILE": str(COOKIE_FILE)}
        CONNECTOR = subprocess.Popen([str(binary)], env=env, preexec_fn=as_account(OWNER),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        wait_for_port(PORT, CONNECTOR)
    except BaseException:
        tearDownModule()
        raise


def tearDownModule():
    if CONNECTOR:
        CONNECTOR.kill()
        CONNECTOR.wait()
        CONNECTOR.stderr.close()
    if ROOT:
        shutil.rmtree(ROOT, ignore_errors=True)


def curl(entry, method, path, headers=(), body=None):
    """One request by curl running as `entry`; returns (status, headers dict, parsed body)."""
    args = ["curl", "-q", "-sS", "-i", "--max-time", "30", "-X", method]
    for header in headers:
        args += ["-H", header]
    if body is not None:
        args += ["--data-binary", body]
    args.append(f"http://127.0.0.1:{PORT}{path}")
    run = subprocess.run(args, preexec_fn=as_account(entry), env={"PATH": "/usr/bin:/bin", "LC_ALL": "C.UTF-8"},
                         cwd="/", capture_output=True, timeout=60)
    if run.returncode != 0:
        raise AssertionError(f"curl as {entry.pw_name} failed: {run.stderr.decode('utf-8', 'replace')}")
    status_line, head, reply = split_reply(run.stdout)
    return int(status_line.split()[1]), dict(head), json.loads(reply)


def cookie_file_state():
    return COOKIE_FILE.read_bytes() if COOKIE_FILE.exists() else None


def push_cookie(entry, value):
    return curl(entry, "POST", "/auth/cookie", headers=[f"Origin: {EXTENSION}"],
                body=json.dumps({"cookie": value}))


class PeerOwner(unittest.TestCase):
    def test_programs_of_the_connectors_own_account_are_served(self):
        status, _, body = curl(OWNER, "GET", "/")
        self.assertEqual((status, body), (200, DEFAULT_REPLY))
        status, _, body = push_cookie(OWNER, "sid=owner-push")
        self.assertEqual((status, body["ok"]), (200, True))
        self.assertTrue(cookie_file_state() == b"sid=owner-push", "the owner's push was not stored")

    def test_another_accounts_programs_are_refused_before_any_route(self):
        before = cookie_file_state()
        status, headers, body = curl(OTHER, "GET", "/", headers=[f"Origin: {ORIGIN}"])
        self.assertEqual((status, body), (403, REFUSAL))
        self.assertEqual(headers.get("Access-Control-Allow-Origin"), ORIGIN)
        self.assertEqual(headers.get("Access-Control-Allow-Private-Network"), "true")
        # The listed extension's id is public: with it as Origin, the cookie
        # route would take another account's cookie.
        status, _, body = push_cookie(OTHER, "sid=other-push")
        self.assertEqual((status, body), (403, REFUSAL))
        self.assertTrue(cookie_file_state() == before, "another account's push reached the cookie file")

    def test_a_refused_connection_is_closed_after_one_reply(self):
        # This process runs as root, a third account: the second request on
        # the connection must get no reply.
        request = b"GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % PORT
        received = b""
        deadline = time.monotonic() + 20
        with socket.create_connection(("127.0.0.1", PORT)) as s:
            s.sendall(request * 2)
            while True:
                s.settimeout(max(deadline - time.monotonic(), 0.01))
                try:
                    chunk = s.recv(65536)
                except socket.timeout:
                    self.fail(f"the connection was still open after 20 s; received {received!r}")
                if not chunk:
                    break
                received += chunk
        self.assertEqual(received.count(b"HTTP/1.1 "), 1, received)
        status_line, _, body = split_reply(received)
        self.assertEqual((status_line, json.loads(body)), ("HTTP/1.1 403 Forbidden", REFUSAL))


if __name__ == "__main__":
    unittest.main()
