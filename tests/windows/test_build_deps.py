"""The Windows libraries' build script removes only its own work folder: a
folder of the work folder's name that it did not make (no marker), or a link
there, is refused with every file in it intact."""

import os
import pathlib
import subprocess
import tempfile
import unittest

SOURCE_DIR = pathlib.Path(os.environ.get("GADRI_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
SCRIPT = SOURCE_DIR / "packaging" / "windows" / "build-deps.sh"


class ForeignWorkFolders(unittest.TestCase):
    def run_script(self, cache, *args):
        env = {**os.environ, "GADRI_WINDOWS_DEPS_CACHE": str(cache)}
        return subprocess.run([str(SCRIPT), *args], env=env, capture_output=True, text=True, timeout=120)

    def test_a_work_folder_it_did_not_make_is_left_alone(self):
        root = pathlib.Path(tempfile.mkdtemp(prefix="deps-cache-"))
        cache = root / "cache"
        cache.mkdir()
        key = self.run_script(cache, "--key").stdout.strip()
        self.assertRegex(key, r"^[0-9a-f]{16}$")
        work = cache / f".build-{key}"
        foreign = root / "someone-elses"
        # What the script would clear or remove in its own work folder.
        planted = ["src/openssl/keep.txt", "prefix/include/asio/keep.txt", "keep.txt"]
        for target in (foreign, work):
            for name in planted:
                (target / name).parent.mkdir(parents=True, exist_ok=True)
                (target / name).write_text("not the script's")
        # A link to a folder that even carries the marker is not the script's either.
        (foreign / ".gadri-nadiro-windows-deps").write_text("x")
        linked = cache.parent / "linked-cache"
        linked.mkdir()
        (linked / f".build-{key}").symlink_to(foreign)
        for cache_dir, folder in ((cache, work), (linked, foreign)):
            with self.subTest(folder=folder.name):
                run = self.run_script(cache_dir)
                self.assertEqual(run.returncode, 1, run.stderr)
                self.assertIn("was not made by this script; leaving it alone", run.stderr)
                for name in planted:
                    self.assertEqual((folder / name).read_text(), "not the script's", name)
                self.assertEqual(sorted(p.name for p in cache_dir.iterdir() if p.name != ".lock"),
                                 [f".build-{key}"])


if __name__ == "__main__":
    unittest.main()
