"""Whole-call limits of service calls and object uploads, against a stand-in
that keeps every single wait short but makes the whole call long: a reply
that trickles out a byte at a time, a chain of slow redirects, an object store
that takes the body slowly. Run through the real client code
(tests/tools/upload_driver), with the limits made small through its
--call-limits option."""

import re
import subprocess
import unittest

from expected import out_of_time, store_failed
from harness import BIN_DIR, STORAGE_ACCOUNT_ID, Stack

STACK = None
DRIVER = BIN_DIR / "upload_driver"
SERVICE_MS = 2000
UPLOAD_BASE_MS = 1000
FLOOR = 64 << 10  # bytes a second
LIMITS = f"--call-limits={SERVICE_MS},{UPLOAD_BASE_MS},{FLOOR}"
SIZE = 256 << 10  # an upload of this size may take 1 s + 4 s


def setUpModule():
    global STACK
    STACK = Stack()


def tearDownModule():
    STACK.close()


class CallLimits(unittest.TestCase):
    def setUp(self):
        STACK.reset()

    def upload(self, size=1000):
        path = STACK.root / "material.wav"
        path.write_bytes(b"R" * size)
        proc = subprocess.run([str(DRIVER), LIMITS, "audio", str(path)], env=STACK.env(),
                              capture_output=True, timeout=120)
        return proc.returncode, proc.stdout.decode(), proc.stderr.decode()

    def test_a_service_call_ends_within_its_limit_however_its_peer_trickles(self):
        service = f"https://127.0.0.1:{STACK.sim_port}"
        cases = [
            ("a landing page a byte at a time", {"GET /legal/index": {"drip": 0.02}},
             service + "/legal/index"),
            # Each hop well within the limit, the chain of them not.
            ("slow redirects", {"GET /legal/index": {"redirect": "/legal/index", "delay": 0.7, "times": 4}},
             service + "/legal/index"),
            ("a registration reply a byte at a time", {"POST /legal/upload/saveFile": {"drip": 0.02}},
             service + "/legal/upload/saveFile"),
        ]
        for what, faults, url in cases:
            with self.subTest(what):
                STACK.reset()
                STACK.faults(faults)
                code, out, err = self.upload()
                self.assertEqual((code, out, err), (1, "", f"error: {out_of_time(url, SERVICE_MS // 1000)}\n"))

    def test_an_upload_may_take_longer_the_larger_it_is_but_not_below_the_floor_rate(self):
        # At twice the floor rate the body takes about 2 s: past the base,
        # within what its size adds.
        STACK.faults({"PUT cos": {"rate": 2 * FLOOR}})
        code, out, err = self.upload(SIZE)
        self.assertEqual(code, 0, err)
        # At half the floor rate it would take 8 s: cut off at 1 s + 4 s.
        STACK.reset()
        STACK.faults({"PUT cos": {"rate": FLOOR // 2}})
        code, out, err = self.upload(SIZE)
        self.assertEqual(code, 1)
        store = f"https://legal-{STORAGE_ACCOUNT_ID}.cos.ap-shanghai.localhost:{STACK.sim_port}/albums/material/"
        # The object's name under the folder differs from run to run.
        key = "\0"
        message = re.escape(store_failed("material.wav", out_of_time(store + key, 5))).replace(re.escape(key), "[^：]+")
        self.assertRegex(err, f"^error: {message}\n$")
        self.assertNotIn("POST /legal/upload/saveFile", [f"{e['method']} {e['path']}" for e in STACK.journal()])
        # A line slower than the floor rate is not tried again.
        self.assertEqual(len([e for e in STACK.journal() if e["store"]]), 1)


if __name__ == "__main__":
    unittest.main()
