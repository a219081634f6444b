"""The launcher's Win32 window under Wine on a virtual X display, driven from
another process by launcher_window_driver.exe as a user would: its title and
size, a box of 60 by 10 characters, a typed cookie and a press that write
the cookie file and start a connector that answers /health connected, and
the progress row of a draft run, and the window growing to show the rows
of four runs at once.
A second prefix at 150 % (144 DPI) checks that the window scales instead of
being stretched by the system.

Set GADRI_WINDOW_SCREENSHOT to a .png path to keep a picture of the window
with a draft in flight (for the documentation)."""

import json
import os
import pathlib
import re
import subprocess
import sys
import time
import unittest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[1] / "windows"))
sys.path.insert(0, str(HERE.parents[1] / "e2e"))

import harness  # noqa: E402
from expected import CREATING, PRODUCT_NAME  # noqa: E402
from harness import COOKIE, ORIGIN  # noqa: E402
from test_drafts import AUDIO, CONTRACT, COVER, multipart, release_fields  # noqa: E402
from wine_stack import WineStack, windows_path  # noqa: E402

DRIVER = harness.BIN_DIR / "launcher_window_driver.exe"
APP = harness.BIN_DIR / "gadri_nadiro_connector_app.exe"
WINDRES = "x86_64-w64-mingw32-windres"


class Display:
    """An Xvfb server on a display number it picks itself."""

    def __init__(self):
        read, write = os.pipe()
        self.server = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
            pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as f:
            number = f.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        self.name = f":{number}"

    def close(self):
        self.server.terminate()
        self.server.wait(timeout=30)


class Launcher:
    """The launcher started in a WineStack's prefix, and the driver beside it."""

    def __init__(self, stack, **env):
        self.stack = stack
        # The launcher keeps its own cookie file in the profile, whatever the
        # variable says.
        self.app = stack.wine.popen(APP, env=stack.env(NADIRO_COOKIE_FILE=None, **env),
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def drive(self, *steps):
        """Runs the driver's steps; one parsed line per step."""
        done = self.stack.wine.run(DRIVER, "wait", *steps, capture_output=True, timeout=120)
        lines = [json.loads(line) for line in done.stdout.decode("utf-8").splitlines()]
        if done.returncode != 0:
            raise AssertionError(f"driver failed: {lines} {done.stderr[-2000:]!r}")
        return lines

    def close(self):
        if self.app.poll() is None:
            self.app.kill()
        self.app.wait(timeout=30)


def relay_to_connector(stack):
    """Routes the stack's requests through loopback_relay.exe in the prefix,
    as WineStack.start_connector does: the connector serves only its own
    user's programs, and Wine can name the program behind a connection only
    when it is a Wine process. The stack stops the relay when it closes."""
    stack.relay = stack.wine.popen(stack.program("loopback_relay"), stack.port, stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL, text=True)
    stack.client_port = int(stack.relay.stdout.readline().strip().rsplit(":", 1)[1])
    harness.wait_for_port(stack.client_port, stack.relay, timeout=60)


def set_dpi(stack, dpi):
    """The prefix's screen scale, as Windows' display settings set it."""
    stack.wine.run_quietly(["reg", "add", r"HKCU\Control Panel\Desktop", "/v", "LogPixels",
                            "/t", "REG_DWORD", "/d", str(dpi), "/f"])


class LauncherWindow(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.display = Display()
        cls.stack = WineStack(display=cls.display.name)
        cls.launcher = Launcher(cls.stack)

    @classmethod
    def tearDownClass(cls):
        cls.launcher.close()
        cls.stack.close()
        cls.display.close()

    def test_window_is_titled_and_sized(self):
        [window] = self.launcher.drive()
        self.assertEqual(window, {"title": PRODUCT_NAME, "client": [520, 330]})

    def test_box_shows_sixty_by_ten_characters(self):
        [_, fits] = self.launcher.drive("fits")
        self.assertEqual(fits, {"lines": 10, "first_line_whole": True, "last_line_shown": True,
                                "first_visible": 0})

    def test_press_writes_the_cookie_and_starts_the_connector(self):
        cookie_file = self.stack.wine.user_folder() / ".gadri-nadiro-cookie"
        # Nothing is written for an empty box.
        [_, _, empty] = self.launcher.drive(r"type= \n ", "press")
        self.assertEqual(empty, {"status": "请粘贴 Nadiro Cookie"})
        self.assertFalse(cookie_file.exists())

        # A line break inside is kept, as a line feed; white space around goes.
        [_, _, pressed] = self.launcher.drive(r"type=  a=1\nb=2\n", "press")
        self.assertEqual(pressed, {"status": "已启动：可返回 Gadri 保存草稿"})
        self.assertEqual(cookie_file.read_bytes(), b"a=1\nb=2")

        # A later press replaces the file; the running connector reads it.
        [_, _, pressed] = self.launcher.drive(f"type={COOKIE}", "press")
        self.assertEqual(pressed, {"status": "已启动：可返回 Gadri 保存草稿"})
        self.assertEqual(cookie_file.read_bytes(), COOKIE.encode())
        harness.wait_for_port(self.stack.port, self.launcher.app, timeout=60)
        relay_to_connector(self.stack)
        status, _, body = self.stack.request("GET", "/health", headers={"Origin": ORIGIN})
        self.assertEqual((status, body.get("nadiroConnected")), (200, True), body)

        # A draft run shows its row while it runs, at its stage, with the
        # bar full once its uploads are done, and the row goes when it ends.
        self.stack.faults({"POST /legal/new-issue/create": {"delay": 6}})
        content_type, body = multipart(release_fields(audioCount="1"), [AUDIO[0], COVER, CONTRACT])
        status, _, reply = self.stack.request("POST", "/drafts?requestId=window-1", body=body,
                                              headers={"Content-Type": content_type, "Origin": ORIGIN})
        self.assertEqual(status, 202, reply)
        rows = self.until(lambda rows: rows and rows[0][1] == CREATING)
        self.assertEqual(rows, [["夜路", CREATING, 1000, "0.0 / 0.0 MiB"]])
        shot = os.environ.get("GADRI_WINDOW_SCREENSHOT")
        if shot:
            subprocess.run(["import", "-display", self.display.name, "-window", "root", "-crop",
                            "560x380+0+0", shot], check=True)
        self.assertEqual(self.until(lambda rows: rows == []), [])
        status, _, job = self.stack.request("GET", "/draft-status?requestId=window-1")
        self.assertEqual(job["status"], "success", job)

        # Four runs at once: the window grows downward to show their rows
        # whole (two fit in its resting size), and takes that size again
        # once they have ended.
        for request_id in ("window-2", "window-3", "window-4", "window-5"):
            status, _, reply = self.stack.request("POST", f"/drafts?requestId={request_id}", body=body,
                                                  headers={"Content-Type": content_type, "Origin": ORIGIN})
            self.assertEqual(status, 202, reply)
        window, rows = self.shown_until(lambda rows: len(rows) == 4)
        self.assertEqual((len(rows["rows"]), rows["in_full"]), (4, True), rows)
        self.assertEqual(window["client"][0], 520)
        self.assertGreater(window["client"][1], 330)
        window, rows = self.shown_until(lambda rows: rows == [])
        self.assertEqual((window["client"], rows["rows"]), ([520, 330], []))

    def until(self, done, seconds=60):
        """The window's progress rows once `done` holds for them."""
        return self.shown_until(done, seconds)[1]["rows"]

    def shown_until(self, done, seconds=60):
        """The window (title, client size) and the driver's rows step once
        `done` holds for the rows."""
        deadline = time.monotonic() + seconds
        while True:
            [window, rows] = self.launcher.drive("rows")
            if done(rows["rows"]) or time.monotonic() > deadline:
                return window, rows
            time.sleep(0.2)


class LauncherProgram(unittest.TestCase):
    """What Windows reads from the program before it runs, which Wine does
    not act on: a window program (no console), and a manifest that asks for
    per-monitor DPI awareness, the common controls of version 6 and no
    administrator rights, and sets no code page."""

    def test_window_program_with_its_manifest(self):
        image = APP.read_bytes()
        pe = int.from_bytes(image[0x3C:0x40], "little")
        self.assertEqual(image[pe:pe + 4], b"PE\0\0")
        subsystem = int.from_bytes(image[pe + 0x5C:pe + 0x5E], "little")
        self.assertEqual(subsystem, 2)  # IMAGE_SUBSYSTEM_WINDOWS_GUI
        resources = subprocess.run([WINDRES, "-J", "coff", "-i", str(APP), "-O", "rc"],
                                   capture_output=True, text=True, check=True).stdout
        manifests = re.findall(r"^1 24 /\* RT_MANIFEST \*/\nBEGIN\n(.*?)^END", resources, re.M | re.S)
        self.assertEqual(len(manifests), 1, resources[-2000:])
        manifest = "".join(re.findall(r'^\s*"(.*)"$', manifests[0], re.M))
        for declared in ("<dpiAwareness xmlns=\"\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\"\">"
                         "PerMonitorV2, PerMonitor</dpiAwareness>",
                         "name=\"\"Microsoft.Windows.Common-Controls\"\" version=\"\"6.0.0.0\"\"",
                         "level=\"\"asInvoker\"\""):
            self.assertIn(declared, manifest)
        self.assertNotIn("activeCodePage", manifest)


class FirstRunAt150Percent(unittest.TestCase):
    """At 144 DPI the window lays itself out at 1.5 times the size, with
    fonts made for that DPI, and the box still holds 60 by 10 characters.
    Without a settings file, a notice says so and leaves the window usable;
    a failed press holds the window until its notice is read."""

    def test_window_scales_itself_and_explains_the_missing_settings(self):
        display = Display()
        self.addCleanup(display.close)
        stack = WineStack(display=display.name)
        self.addCleanup(stack.close)
        set_dpi(stack, 144)
        missing = stack.root / "none" / "settings.toml"
        launcher = Launcher(stack, GADRI_NADIRO_SETTINGS=str(missing))
        self.addCleanup(launcher.close)
        [window, fits, notice] = launcher.drive("fits", "notice")
        self.assertEqual(window, {"title": PRODUCT_NAME, "client": [780, 495]})
        self.assertEqual(fits, {"lines": 10, "first_line_whole": True, "last_line_shown": True,
                                "first_visible": 0})
        self.assertTrue(notice["notice"].startswith("还没有设置文件 " + windows_path(missing)), notice)
        self.assertTrue(notice["window_enabled"])

        # The cookie file cannot be written where a folder has its name: the
        # press fails, its notice takes the place of the first one and holds
        # the window.
        cookie_file = stack.wine.user_folder() / ".gadri-nadiro-cookie"
        cookie_file.mkdir()
        [_, _, pressed, notice] = launcher.drive("type=a=1", "press", "notice")
        self.assertEqual(pressed, {"status": "未启动"})
        self.assertTrue(notice["notice"].startswith("无法保存 Cookie："), notice)
        self.assertFalse(notice["window_enabled"])


if __name__ == "__main__":
    unittest.main()
