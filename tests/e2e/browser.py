"""Headless Chromium driven over the DevTools protocol, for end-to-end tests.

The browser is Debian's `chromium`; nothing here downloads one. It talks the
protocol over a pipe (--remote-debugging-pipe: JSON messages ended by NUL,
read by the browser on fd 3 and written on fd 4), so no port and no
websocket library are needed.
"""

import fcntl
import json
import os
import shutil
import subprocess
import tempfile
import threading
import time

CHROMIUM = os.environ.get("GADRI_CHROMIUM") or shutil.which("chromium") or shutil.which("chromium-browser")


class ProtocolError(Exception):
    pass


class Browser:
    """One browser process with its own profile; close() ends it."""

    def __init__(self, extension_dir=None):
        if not CHROMIUM:
            raise RuntimeError("chromium is not installed (install-deps.sh installs Debian's package)")
        self.profile = tempfile.mkdtemp(prefix="gadri-chromium-")
        to_browser_r, to_browser_w = os.pipe()
        from_browser_r, from_browser_w = os.pipe()
        # The child's ends go to fds 3 and 4. They are moved past 99 first, so
        # that bash's redirections never read a descriptor they just replaced
        # (dash takes no descriptor numbers past 9, hence bash).
        child_r = fcntl.fcntl(to_browser_r, fcntl.F_DUPFD, 100)
        child_w = fcntl.fcntl(from_browser_w, fcntl.F_DUPFD, 100)
        os.close(to_browser_r)
        os.close(from_browser_w)
        args = [
            "--headless=new", "--remote-debugging-pipe", f"--user-data-dir={self.profile}",
            "--no-first-run", "--no-default-browser-check", "--disable-gpu", "--disable-sync",
            "--disable-background-networking", "--disable-component-update", "--no-sandbox",
            "--password-store=basic", "--use-mock-keychain",
        ]
        if extension_dir:
            args += [f"--disable-extensions-except={extension_dir}", f"--load-extension={extension_dir}"]
        script = f'exec "$0" "$@" 3<&{child_r} 4>&{child_w} {child_r}<&- {child_w}>&-'
        self.stderr = open(os.path.join(self.profile, "stderr.txt"), "wb")
        self.proc = subprocess.Popen(["bash", "-c", script, CHROMIUM, *args, "about:blank"],
                                     pass_fds=(child_r, child_w), stdin=subprocess.DEVNULL,
                                     stdout=self.stderr, stderr=self.stderr)
        os.close(child_r)
        os.close(child_w)
        self._out = os.fdopen(to_browser_w, "wb", buffering=0)
        self._in = os.fdopen(from_browser_r, "rb", buffering=0)
        self._next = 0
        self._results = {}
        self.events = []
        self._cv = threading.Condition()
        self._closed = False
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        buf = b""
        while True:
            chunk = self._in.read(65536)
            if not chunk:
                break
            buf += chunk
            while b"\0" in buf:
                raw, buf = buf.split(b"\0", 1)
                msg = json.loads(raw)
                with self._cv:
                    if "id" in msg:
                        self._results[msg["id"]] = msg
                    else:
                        self.events.append(msg)
                    self._cv.notify_all()
        with self._cv:
            self._closed = True
            self._cv.notify_all()

    def send(self, method, params=None, session=None, timeout=60):
        with self._cv:
            self._next += 1
            msg_id = self._next
        msg = {"id": msg_id, "method": method, "params": params or {}}
        if session:
            msg["sessionId"] = session
        self._out.write(json.dumps(msg).encode() + b"\0")
        deadline = time.time() + timeout
        with self._cv:
            while msg_id not in self._results:
                left = deadline - time.time()
                if self._closed or left <= 0:
                    raise ProtocolError(f"{method}: no answer from the browser")
                self._cv.wait(left)
            reply = self._results.pop(msg_id)
        if "error" in reply:
            raise ProtocolError(f"{method}: {reply['error']}")
        return reply.get("result", {})

    def wait_event(self, match, timeout=30):
        """The first event (seen so far or later) for which match(event) holds."""
        deadline = time.time() + timeout
        with self._cv:
            while True:
                for e in self.events:
                    if match(e):
                        return e
                left = deadline - time.time()
                if self._closed or left <= 0:
                    raise ProtocolError("the awaited browser event did not come")
                self._cv.wait(left)

    # -- pages and workers

    def open_page(self, url):
        """A new tab at `url`, loaded; returns its session id."""
        target = self.send("Target.createTarget", {"url": "about:blank"})["targetId"]
        session = self.send("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        self.send("Page.enable", session=session)
        self.send("Network.enable", session=session)
        self.send("Page.navigate", {"url": url}, session=session)
        self.wait_event(lambda e: e.get("sessionId") == session and e["method"] == "Page.loadEventFired")
        return session

    def attach_worker(self, url_prefix, timeout=30):
        """The session of the service worker whose script URL starts with `url_prefix`."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            for t in self.send("Target.getTargets")["targetInfos"]:
                if t["type"] == "service_worker" and t["url"].startswith(url_prefix):
                    return self.send("Target.attachToTarget", {"targetId": t["targetId"], "flatten": True})[
                        "sessionId"]
            time.sleep(0.2)
        raise ProtocolError(f"no service worker at {url_prefix}")

    def evaluate(self, session, expression, timeout=120):
        """The value of `expression` (awaited when it is a promise), as JSON."""
        result = self.send("Runtime.evaluate", {"expression": expression, "awaitPromise": True,
                                                "returnByValue": True}, session=session, timeout=timeout)
        if "exceptionDetails" in result:
            details = result["exceptionDetails"]
            text = details.get("exception", {}).get("description") or details.get("text")
            raise ProtocolError(f"script failed: {text}")
        return result["result"].get("value")

    def set_files(self, session, selector, paths):
        """Puts files from disk into a page's <input type=file>, as a user's choice would."""
        root = self.send("DOM.getDocument", session=session)["root"]["nodeId"]
        node = self.send("DOM.querySelector", {"nodeId": root, "selector": selector}, session=session)["nodeId"]
        self.send("DOM.setFileInputFiles", {"nodeId": node, "files": [str(p) for p in paths]}, session=session)

    def close(self):
        try:
            self.send("Browser.close", timeout=10)
        except (ProtocolError, OSError):
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        for f in (self._out, self._in, self.stderr):
            try:
                f.close()
            except OSError:
                pass
        shutil.rmtree(self.profile, ignore_errors=True)
