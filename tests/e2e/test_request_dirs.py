"""Request folders of a connector killed mid-request: the next start removes
them, and leaves alone what a live process holds and whatever is not provably
this program's folder, whatever its name or age. Only a start that has bound
its port sweeps, and a sweep never crosses into a mount."""

import fcntl
import os
import shutil
import subprocess
import time
import unittest

from harness import BIN_DIR, Stack
from test_drafts import AUDIO, COVER, multipart, release_fields

STACK = None
TMP = None
OLD = time.time() - 86400
PREFIX = "gadri-nadiro-"
LOCK = "gadri-nadiro-connector request folder\npid 4242\n"


def setUpModule():
    global STACK, TMP
    STACK = Stack()
    TMP = STACK.root / "tmp"
    TMP.mkdir()


def tearDownModule():
    STACK.close()


def plant(name, lock=None, files=None, age=OLD):
    """A folder in TMP; `lock` is the content of its file "lock" (none: no file)."""
    path = TMP / name
    path.mkdir(mode=0o700)
    os.chmod(path, 0o700)
    if lock is not None:
        (path / "lock").write_text(lock)
    for rel, text in (files or {}).items():
        (path / rel).parent.mkdir(parents=True, exist_ok=True)
        (path / rel).write_text(text)
    os.utime(path, (age, age))
    return path


def abandoned(fill):
    """What a killed connector leaves: the program's name shape and lock file."""
    return plant(PREFIX + fill * 16, lock=LOCK, files={"spool/part-0": "RIFF"})


def served():
    """A request answered: the sweep, which runs before the first request is
    served, is over."""
    status, _, _ = STACK.request("GET", "/")
    return status == 200


class AbandonedRequestDirs(unittest.TestCase):
    def tearDown(self):
        STACK.stop_connector()
        for name in os.listdir(TMP):
            path = TMP / name
            os.chmod(path, 0o700)
            shutil.rmtree(path) if path.is_dir() and not path.is_symlink() else path.unlink()

    def leave_a_killed_request(self):
        """Starts a draft job, holds it at its first upload, kills the
        connector: returns the folder it left."""
        STACK.start_connector(TMPDIR=str(TMP))
        STACK.faults({"GET /file/getCosToken": {"delay": 120}})
        content_type, body = multipart(release_fields(audioCount="1"), AUDIO[:1] + [COVER])
        status, _, reply = STACK.request("POST", "/drafts?requestId=held", body=body,
                                         headers={"Content-Type": content_type})
        self.assertEqual(status, 202, reply)
        deadline = time.time() + 30
        while not any(e["path"] == "/file/getCosToken" for e in STACK.journal()):
            self.assertLess(time.time(), deadline, "the job never reached its first upload")
            time.sleep(0.05)
        STACK.stop_connector()  # SIGKILL: nothing is cleaned up
        STACK.faults({})
        left = os.listdir(TMP)
        self.assertEqual(len(left), 1)
        self.assertRegex(left[0], r"^gadri-nadiro-[a-z0-9]{16}$")
        stale = TMP / left[0]
        self.assertEqual(os.listdir(stale / "files"), [AUDIO[0][1].rsplit("/", 1)[-1]])
        return stale

    def test_the_next_start_removes_only_what_is_provably_its_own(self):
        stale = self.leave_a_killed_request()
        removed = [stale, abandoned("a")]
        kept = [
            # A clone of the project and an unpacked source tree.
            plant("gadri-nadiro-connector", files={".git/HEAD": "ref: refs/heads/main\n",
                                                   "NOTES.md": "uncommitted notes"}),
            plant("gadri-nadiro-connector-3.0", files={"CMakeLists.txt": "project(x)"}),
            # The right name shape, with a notes file called "lock", or none.
            plant(PREFIX + "n" * 16, lock="lock the release date\n"),
            plant(PREFIX + "m" * 16, files={"notes.txt": "mine"}),
            # The program's lock file in a folder of another name or mode.
            plant(PREFIX + "x" * 15, lock=LOCK),
            plant(PREFIX + "w" * 16, lock=LOCK),
        ]
        os.chmod(kept[-1], 0o755)
        held = abandoned("h")
        holder = open(held / "lock", "rb")
        fcntl.flock(holder, fcntl.LOCK_EX)
        kept.append(held)
        # A file, and a link to a folder that would qualify.
        (TMP / (PREFIX + "f" * 16)).write_bytes(b"not ours")
        target = STACK.root / "elsewhere"
        target.mkdir(mode=0o700, exist_ok=True)
        (target / "lock").write_text(LOCK)
        (TMP / (PREFIX + "l" * 16)).symlink_to(target, target_is_directory=True)
        kept += [TMP / (PREFIX + "f" * 16), TMP / (PREFIX + "l" * 16)]
        if os.geteuid() == 0:
            foreign = abandoned("o")
            os.chown(foreign, 65534, 65534)
            kept.append(foreign)

        try:
            STACK.start_connector(TMPDIR=str(TMP))
            self.assertTrue(served())
            self.assertEqual(sorted(os.listdir(TMP)), sorted(p.name for p in kept))
            self.assertEqual((kept[0] / "NOTES.md").read_text(), "uncommitted notes")
            self.assertEqual((kept[2] / "lock").read_text(), "lock the release date\n")
            self.assertEqual(sorted(os.listdir(target)), ["lock"])
            self.assertTrue(all(not p.exists() for p in removed))
        finally:
            holder.close()

    def test_a_start_that_cannot_bind_sweeps_nothing(self):
        STACK.start_connector(TMPDIR=str(TMP))
        first = STACK.connector
        # The first connector's own sweep is over before the folder is
        # planted: only the second start is under test.
        self.assertTrue(served())
        left = abandoned("b")
        second = subprocess.run([str(STACK.connector.args[0])], env=STACK.env(TMPDIR=str(TMP)),
                                capture_output=True, timeout=60)
        self.assertEqual(second.returncode, 1)
        self.assertIn(b"in use", second.stderr)
        self.assertTrue((left / "spool" / "part-0").exists())
        self.assertIs(STACK.connector, first)

    def test_a_sweep_never_enters_a_mount(self):
        """A bind mount inside an abandoned folder keeps what it shows: the
        connector runs in a mount namespace of its own that holds the mount."""
        probe = subprocess.run(["unshare", "--user", "--map-root-user", "--mount", "true"],
                               capture_output=True)
        if probe.returncode != 0:
            self.skipTest("no user and mount namespaces here: " + probe.stderr.decode().strip())
        outside = STACK.root / "mounted"
        outside.mkdir(exist_ok=True)
        (outside / "work.txt").write_text("the user's own work")
        left = abandoned("c")
        (left / "spool" / "mnt").mkdir()
        script = 'mount --bind "$1" "$2" && exec "$3"'
        STACK.connector = subprocess.Popen(
            ["unshare", "--user", "--map-root-user", "--mount", "sh", "-c", script, "sh",
             str(outside), str(left / "spool" / "mnt"), str(BIN_DIR / "nadiro_connector_server")],
            env=STACK.env(TMPDIR=str(TMP)), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        STACK.connector.stdout.readline()
        deadline = time.time() + 20
        while time.time() < deadline:
            try:
                if served():
                    break
            except OSError:
                time.sleep(0.05)
        self.assertEqual((outside / "work.txt").read_text(), "the user's own work")
        STACK.stop_connector()
        # Outside the namespace the mount is gone; the folder that held it
        # stays, as does the lock that made the rest go.
        self.assertTrue((left / "spool" / "mnt").is_dir())
        self.assertFalse((left / "spool" / "part-0").exists())


if __name__ == "__main__":
    unittest.main()
