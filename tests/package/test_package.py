"""The Debian package, made from this build.

The package is built once (`cmake --build BUILD --target package`), unpacked
into a throwaway root with `dpkg -x`, and looked at: its control fields, the
exact list of files it holds, the menu entry, icon, manual pages and documents.
The unpacked programs are run as they are: the connector against the stand-in
until GET /health reports the login connected, the tool's --help, and the
launcher on the offscreen platform as an ordinary user. lintian must find no
error.
"""

import configparser
import gzip
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "e2e"))
from expected import PRODUCT_NAME, USAGE, health_reply  # noqa: E402
from harness import SOURCE_DIR, Stack  # noqa: E402

BUILD_DIR = pathlib.Path(os.environ.get("GADRI_BUILD_DIR", SOURCE_DIR / "build"))
VERSION = os.environ.get("GADRI_DEB_VERSION", "3.0-1")
NAME = "gadri-nadiro-connector"
PROGRAMS = ["gadri_nadiro_connector_app", "nadiro_connector_server", "nadiro_create_instrumental_draft"]
DOC = f"usr/share/doc/{NAME}"
EXPECTED_FILES = {
    *(f"usr/bin/{p}" for p in PROGRAMS),
    *(f"usr/share/man/man1/{p}.1.gz" for p in PROGRAMS),
    f"usr/share/applications/{NAME}.desktop",
    f"usr/share/icons/hicolor/scalable/apps/{NAME}.svg",
    f"{DOC}/README.md",
    f"{DOC}/settings.example.toml",
    f"{DOC}/copyright",
    f"{DOC}/changelog.Debian.gz",
}
# Packages that only building or testing needs; none may be a dependency.
BUILD_OR_TEST = {"cmake", "ninja-build", "g++", "gcc", "clang", "pkg-config", "python3", "lintian",
                 "dpkg-dev", "googletest", "xvfb", "xauth", "wrk", "nginx-light", "curl", "openssl", "git"}
CONNECTED = health_reply(connected=True)

DEB = None
ROOT = None


def setUpModule():
    global DEB, ROOT
    arch = subprocess.run(["dpkg", "--print-architecture"], check=True, capture_output=True,
                          text=True).stdout.strip()
    DEB = BUILD_DIR / f"{NAME}_{VERSION}_{arch}.deb"
    started = time.time()
    build = subprocess.run(["cmake", "--build", str(BUILD_DIR), "--target", "package"],
                           capture_output=True, text=True, timeout=600)
    if build.returncode != 0:
        raise RuntimeError("the package target failed:\n" + build.stdout[-4000:] + build.stderr[-4000:])
    if not DEB.is_file() or DEB.stat().st_mtime < started - 1:
        raise RuntimeError(f"{DEB} was not written by this build")
    ROOT = pathlib.Path(tempfile.mkdtemp(prefix="gadri-deb-"))
    os.chmod(ROOT, 0o755)  # the launcher runs as another user
    subprocess.run(["dpkg", "-x", str(DEB), str(ROOT)], check=True)


def tearDownModule():
    if ROOT:
        shutil.rmtree(ROOT, ignore_errors=True)


def field(name):
    return subprocess.run(["dpkg-deb", "-f", str(DEB), name], check=True, capture_output=True,
                          text=True).stdout.strip()


class Contents(unittest.TestCase):
    def test_control_fields_and_runtime_dependencies(self):
        self.assertEqual(field("Package"), NAME)
        self.assertEqual(field("Version"), VERSION)
        self.assertEqual(field("Section"), "net")
        depends = {d.strip().split()[0] for d in field("Depends").replace("|", ",").split(",")}
        # Computed from the programs, plus what they load without linking it.
        for needed in ["libc6", "libcurl4", "libssl3", "libqt6widgets6", "fonts-noto-cjk", "fonts-liberation",
                       "ca-certificates"]:
            self.assertIn(needed, depends)
        self.assertTrue(any(d.startswith("libicu") for d in depends), depends)
        self.assertEqual({d for d in depends if d.endswith("-dev") or d in BUILD_OR_TEST}, set())

    def test_holds_exactly_the_programs_entry_icon_pages_and_documents(self):
        files = {str(p.relative_to(ROOT)) for p in ROOT.rglob("*") if not p.is_dir()}
        self.assertEqual(files, EXPECTED_FILES)
        for program in PROGRAMS:
            self.assertEqual((ROOT / "usr/bin" / program).stat().st_mode & 0o7777, 0o755)
        for name in ["README.md", "settings.example.toml"]:
            self.assertEqual((ROOT / DOC / name).read_bytes(), (SOURCE_DIR / name).read_bytes())

    def test_menu_entry_starts_the_launcher_with_the_icon(self):
        entry = configparser.ConfigParser(interpolation=None)
        entry.optionxform = str
        entry.read(ROOT / f"usr/share/applications/{NAME}.desktop", encoding="utf-8")
        desktop = entry["Desktop Entry"]
        self.assertEqual(desktop["Type"], "Application")
        self.assertEqual(desktop["Name"], PRODUCT_NAME)
        self.assertEqual(desktop["Exec"], "gadri_nadiro_connector_app")
        self.assertIn("Network", desktop["Categories"].split(";"))
        self.assertEqual(desktop["Icon"], NAME)
        svg = ET.parse(ROOT / f"usr/share/icons/hicolor/scalable/apps/{desktop['Icon']}.svg").getroot()
        self.assertEqual(svg.tag, "{http://www.w3.org/2000/svg}svg")

    def test_manual_pages_are_compressed_without_a_time_stamp(self):
        for program in PROGRAMS:
            with self.subTest(program):
                raw = (ROOT / f"usr/share/man/man1/{program}.1.gz").read_bytes()
                self.assertEqual(raw[4:8], b"\0\0\0\0")  # the gzip header's time
                page = gzip.decompress(raw).decode("utf-8")
                self.assertTrue(page.startswith(f".TH {program.upper()} 1 "), page[:80])
                self.assertIn(f".SH NAME\n{program} \\- ", page)
        changelog = gzip.decompress((ROOT / DOC / "changelog.Debian.gz").read_bytes()).decode("utf-8")
        self.assertTrue(changelog.startswith(f"{NAME} ({VERSION}) "), changelog[:80])

    def test_lintian_finds_no_error(self):
        run = subprocess.run(["lintian", "--fail-on", "error", "--tag-display-limit", "0", str(DEB)],
                             capture_output=True, text=True, timeout=600)
        print(run.stdout + run.stderr)  # the warnings kept, for the log
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertNotIn("E: ", run.stdout)


class UnpackedPrograms(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.stack = Stack()

    @classmethod
    def tearDownClass(cls):
        cls.stack.close()

    def test_connector_reports_the_login_connected(self):
        stack = self.stack
        stack.connector = subprocess.Popen([str(ROOT / "usr/bin/nadiro_connector_server")], env=stack.env(),
                                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            self.assertIn(str(stack.port), stack.connector.stdout.readline().decode("utf-8"))
            deadline = time.time() + 30
            reply = None
            while time.time() < deadline:
                try:
                    reply = stack.request("GET", "/health")
                except OSError:
                    time.sleep(0.1)
                    continue
                if reply[0] == 200 and reply[2] == CONNECTED:
                    break
                time.sleep(0.1)
            self.assertIsNotNone(reply, "the connector never answered")
            self.assertEqual((reply[0], reply[2]), (200, CONNECTED))
        finally:
            stack.stop_connector()

    def test_tool_help_names_the_missing_release_table(self):
        run = subprocess.run([str(ROOT / "usr/bin/nadiro_create_instrumental_draft"), "--help"],
                             env=self.stack.env(), capture_output=True, timeout=60)
        out = run.stdout.decode("utf-8")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn(USAGE, out)
        self.assertIn("[release]", out)

    def test_launcher_starts_as_an_ordinary_user(self):
        home = pathlib.Path(tempfile.mkdtemp(prefix="gadri-deb-home-"))
        try:
            drop = None
            if os.getuid() == 0:
                os.chown(home, 65534, 65534)  # nobody

                def drop():
                    os.setgroups([])
                    os.setgid(65534)
                    os.setuid(65534)
            env = {"PATH": "/usr/bin:/bin", "HOME": str(home), "QT_QPA_PLATFORM": "offscreen",
                   "LC_ALL": "C.UTF-8"}
            launcher = subprocess.Popen([str(ROOT / "usr/bin/gadri_nadiro_connector_app")], env=env,
                                        cwd=home, preexec_fn=drop, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE)
            try:
                time.sleep(3)
                self.assertIsNone(launcher.poll(), launcher.stderr.read().decode("utf-8", "replace")
                                  if launcher.poll() is not None else "")
            finally:
                launcher.kill()
                launcher.wait()
                launcher.stderr.close()
        finally:
            shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
