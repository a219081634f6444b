"""The Windows installer, silently installed into a fresh Wine prefix: the
programs land under %LOCALAPPDATA%\\Programs with a Start-menu entry and an
uninstaller in the user's Apps list; the installed connector, with the user's
own settings and cookie in their Windows places, answers /health connected;
the uninstaller removes the programs and keeps the settings and cookie. The
zip carries the same files."""

import pathlib
import unittest
import zipfile

from wine_stack import WineStack, windows_path
import harness
from expected import PRODUCT_NAME, health_reply
from harness import COOKIE, ORIGIN

BUILD_DIR = harness.BIN_DIR.parent
VERSION = "3.0"
INSTALLER = BUILD_DIR / f"gadri-nadiro-connector-{VERSION}-win64.exe"
ZIP = BUILD_DIR / f"gadri-nadiro-connector-{VERSION}-win64.zip"
FILES = ["gadri_nadiro_connector_app.exe", "nadiro_connector_server.exe", "nadiro_create_instrumental_draft.exe",
         "settings.example.toml", "README.md", "copyright.txt", "gadri-nadiro-connector.ico"]
UNINSTALL_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\gadri-nadiro-connector"
MENU_ENTRY = f"{PRODUCT_NAME}.lnk"


class Installer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.stack = WineStack()

    @classmethod
    def tearDownClass(cls):
        cls.stack.close()

    def reg_query(self, key):
        return self.stack.wine.run("reg", "query", key, capture_output=True, timeout=60)

    def test_install_run_and_uninstall(self):
        wine = self.stack.wine
        profile = wine.user_folder()
        install_dir = profile / "AppData" / "Local" / "Programs" / "gadri-nadiro-connector"
        menu = profile / "AppData" / "Roaming" / "Microsoft" / "Windows" / "Start Menu" / "Programs" / MENU_ENTRY

        run = wine.run(INSTALLER, "/S", capture_output=True, timeout=300)
        self.assertEqual(run.returncode, 0, run.stderr[-2000:])
        self.assertEqual(sorted(p.name for p in install_dir.iterdir()), sorted(FILES + ["uninstall.exe"]))
        for name in FILES[:3]:
            self.assertEqual((install_dir / name).read_bytes(), (harness.BIN_DIR / name).read_bytes(), name)
        self.assertTrue(menu.is_file(), list(menu.parent.iterdir()) if menu.parent.exists() else "no menu folder")
        entry = self.reg_query(UNINSTALL_KEY)
        self.assertEqual(entry.returncode, 0)
        listing = entry.stdout.decode("utf-8", "replace")
        self.assertIn("uninstall.exe", listing)
        self.assertIn(VERSION, listing)

        # The user's own settings and cookie, where the Windows programs look
        # for them when nothing points elsewhere.
        settings = profile / "AppData" / "Roaming" / "gadri-nadiro-connector" / "settings.toml"
        settings.parent.mkdir(parents=True)
        settings.write_text(self.stack.settings_text(), encoding="utf-8")
        cookie = profile / ".gadri-nadiro-cookie"
        cookie.write_text(COOKIE + "\n", encoding="utf-8")
        kept = {settings: settings.read_bytes(), cookie: cookie.read_bytes()}

        self.stack.program = lambda name: (install_dir if name != "loopback_relay" else harness.BIN_DIR) / f"{name}.exe"
        self.stack.start_connector(GADRI_NADIRO_SETTINGS=None, NADIRO_COOKIE_FILE=None)
        status, _, body = self.stack.request("GET", "/health", headers={"Origin": ORIGIN})
        self.assertEqual((status, body),
                         (200, health_reply(connected=True)))
        self.stack.stop_relay()
        self.stack.stop_connector()

        # _?= runs the uninstaller in place, so that it has finished when it exits.
        run = wine.run(install_dir / "uninstall.exe", "/S", "_?=" + windows_path(install_dir),
                       capture_output=True, timeout=300)
        self.assertEqual(run.returncode, 0, run.stderr[-2000:])
        # In place, the uninstaller cannot remove itself; nothing else stays.
        left = sorted(p.name for p in install_dir.iterdir()) if install_dir.exists() else []
        self.assertEqual([n for n in left if n != "uninstall.exe"], [])
        self.assertFalse(menu.exists())
        self.assertNotEqual(self.reg_query(UNINSTALL_KEY).returncode, 0)
        for path, content in kept.items():
            self.assertEqual(path.read_bytes(), content, path)

    def test_the_zip_carries_the_same_files(self):
        with zipfile.ZipFile(ZIP) as z:
            names = {pathlib.PurePosixPath(n).name: n for n in z.namelist()}
            self.assertEqual(sorted(names), sorted(FILES))
            for name in FILES[:3]:
                self.assertEqual(z.read(names[name]), (harness.BIN_DIR / name).read_bytes(), name)


if __name__ == "__main__":
    unittest.main()
