"""Request directories of a connector killed mid-request: the next start
removes them, and leaves alone what a live process holds, what may still be in
the making, and whatever is not this program's directory."""

import fcntl
import os
import time
import unittest

from harness import Stack
from test_drafts import AUDIO, COVER, multipart, release_fields

STACK = None
TMP = None
OLD = time.time() - 3600  # far beyond the grace for a directory without its lock file


def setUpModule():
    global STACK, TMP
    STACK = Stack()
    TMP = STACK.root / "tmp"
    TMP.mkdir()


def tearDownModule():
    STACK.close()


def make_dir(name, lock=False, age=None):
    path = TMP / name
    path.mkdir()
    if lock:
        (path / "lock").touch()
    if age is not None:
        os.utime(path, (age, age))
    return path


class AbandonedRequestDirs(unittest.TestCase):
    def leave_a_killed_request(self):
        """Starts a draft job, holds it at its first upload, kills the
        connector: returns the directory it left."""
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
        left = os.listdir(TMP)
        self.assertEqual(len(left), 1)
        self.assertTrue(left[0].startswith("gadri-nadiro-"), left)
        stale = TMP / left[0]
        self.assertEqual(os.listdir(stale / "files"), [AUDIO[0][1].rsplit("/", 1)[-1]])
        return stale

    def test_the_next_start_removes_only_what_nobody_holds(self):
        stale = self.leave_a_killed_request()

        removed = [stale, make_dir("gadri-nadiro-unlocked", lock=True, age=OLD),
                   make_dir("gadri-nadiro-lockless", age=OLD)]
        held = make_dir("gadri-nadiro-held", lock=True, age=OLD)
        holder = open(held / "lock", "rb")
        fcntl.flock(holder, fcntl.LOCK_EX)
        kept = [held, make_dir("gadri-nadiro-fresh"), make_dir("other-unlocked", lock=True, age=OLD)]
        # A file and a link of the same prefix; the link leads to a directory
        # that would qualify if it were reached through the link.
        (TMP / "gadri-nadiro-file").write_bytes(b"not ours")
        target = STACK.root / "elsewhere"
        target.mkdir()
        (target / "lock").touch()
        os.utime(target, (OLD, OLD))
        (TMP / "gadri-nadiro-link").symlink_to(target, target_is_directory=True)
        kept += [TMP / "gadri-nadiro-file", TMP / "gadri-nadiro-link"]
        if os.geteuid() == 0:
            foreign = make_dir("gadri-nadiro-foreign", lock=True, age=OLD)
            os.chown(foreign, 65534, 65534)
            os.utime(foreign, (OLD, OLD))
            kept.append(foreign)

        try:
            STACK.start_connector(TMPDIR=str(TMP))  # returns once the start line is out
            self.assertEqual(sorted(os.listdir(TMP)), sorted(p.name for p in kept))
            self.assertEqual(sorted(os.listdir(target)), ["lock"])
            self.assertEqual((TMP / "gadri-nadiro-file").read_bytes(), b"not ours")
            self.assertTrue(all(not p.exists() for p in removed))
        finally:
            holder.close()
            STACK.stop_connector()


if __name__ == "__main__":
    unittest.main()
