"""Large files go to the object store in parts: through the connector (a draft
with a 100 MiB track) and through the real client code (tests/tools/upload_driver),
against the stand-in's multipart operations and their faults."""

import base64
import hashlib
import random
import subprocess
import time
import unittest
from urllib.parse import parse_qs

from expected import store_failed, unreachable
from harness import BIN_DIR, Stack
from test_drafts import CONTRACT, COVER, multipart, release_fields

STACK = None
DRIVER = BIN_DIR / "upload_driver"
MIB = 1 << 20
PART = 8 * MIB
THRESHOLD = 16 * MIB
TRIES = 5


def setUpModule():
    global STACK
    STACK = Stack()
    STACK.start_connector()


def tearDownModule():
    STACK.close()


def random_bytes(size, seed):
    return random.Random(seed).randbytes(size)


def store_op(entry):
    """What a store request of the journal was: put, initiate, part N, complete, abort or parts."""
    query = parse_qs(entry["query"], keep_blank_values=True)
    if "uploads" in query:
        return "initiate"
    if "partNumber" in query:
        return f"part {query['partNumber'][0]}"
    if "uploadId" in query:
        return {"POST": "complete", "DELETE": "abort", "GET": "parts"}[entry["method"]]
    return entry["method"].lower()


def header(entry, name):
    return next(v for k, v in entry["headers"] if k.lower() == name.lower())


class PartsCase(unittest.TestCase):
    def setUp(self):
        STACK.reset()
        self.files = STACK.root / "files"
        self.files.mkdir(exist_ok=True)

    def material(self, name, size, seed=1):
        content = random_bytes(size, seed)
        path = self.files / name
        path.write_bytes(content)
        return path, content

    # Requests carry the cookie, the CSRF token and the upload credentials:
    # the tests compare parts of them, never whole requests, so that a
    # failure cannot print a secret.
    def store_ops(self):
        return [store_op(e) for e in STACK.journal() if e["store"]]

    def upload(self, *pairs, progress=False):
        """Runs the driver on (role, path) pairs: (exit code, file ids, progress counts, stderr)."""
        args = [str(DRIVER)] + (["--progress"] if progress else []) + [str(x) for p in pairs for x in p]
        proc = subprocess.run(args, env=STACK.env(), capture_output=True, timeout=300)
        out, err = proc.stdout.decode(), proc.stderr.decode()
        for secret in STACK.issued_secrets():
            self.assertFalse(secret in out + err, "a temporary credential appeared in the output")
        counts = [int(line.split()[1]) for line in out.splitlines() if line.startswith("progress ")]
        ids = [line for line in out.splitlines() if not line.startswith("progress ")]
        return proc.returncode, ids, counts, err

    def assert_stored(self, name, content, parts):
        record, obj, stored = STACK.stored_material(name)
        self.assertTrue(stored == content, "the stored object differs from the file")
        self.assertEqual((record["size"], record["md5"]), (len(content), hashlib.md5(content).hexdigest()))
        self.assertEqual(obj.get("parts"), parts)


class ThroughTheConnector(PartsCase):
    def test_a_large_track_goes_up_in_parts_read_once_from_disk(self):
        audio, cover_name = "夜路（伴奏）.wav", COVER[1]
        content = random_bytes(100 * MIB, 7)
        content_type, body = multipart(release_fields(audioCount="1"), [("audio", audio, content), COVER, CONTRACT])
        pid = STACK.connector.pid
        before = self.read_chars(pid)
        status, _, reply = STACK.request("POST", "/drafts", body=body, headers={"Content-Type": content_type})
        read = self.read_chars(pid) - before
        self.assertEqual(status, 200, reply)

        self.assert_stored(audio, content, 13)
        self.assert_stored(cover_name, COVER[2], None)
        ops = self.store_ops()
        self.assertEqual(ops[0], "initiate")
        self.assertEqual(sorted(ops[1:14], key=lambda op: int(op.split()[1])), [f"part {n}" for n in range(1, 14)])
        self.assertEqual(ops[14:], ["complete", "put", "put"])

        # Each part carries the MD5 of its own bytes, taken while the form
        # was read: the file is read from disk once, by the upload, besides
        # what the form reader wrote.
        for entry in STACK.journal():
            if entry["store"] and store_op(entry).startswith("part "):
                n = int(store_op(entry).split()[1])
                piece = content[(n - 1) * PART:n * PART]
                self.assertEqual(header(entry, "Content-MD5"), base64.b64encode(hashlib.md5(piece).digest()).decode())
                self.assertEqual(int(header(entry, "Content-Length")), len(piece))
        self.assertLess(read, len(content) + 4 * MIB)

        # Parts in flight each keep a TLS connection to the bucket's host,
        # and the small files after them reuse one of those.
        handshakes = STACK.tls_handshakes()["by_host"]
        self.assertLessEqual(handshakes[STACK.bucket_host("legal")], 4)
        self.assertGreaterEqual(handshakes[STACK.bucket_host("legal")], 2)

    @staticmethod
    def read_chars(pid):
        """Bytes the process has read through read() and pread(), from files and pipes alike."""
        with open(f"/proc/{pid}/io") as f:
            return next(int(line.split()[1]) for line in f if line.startswith("rchar:"))


class ThroughTheClient(PartsCase):
    def test_the_threshold_decides_between_one_put_and_parts(self):
        small, small_content = self.material("below.wav", THRESHOLD - 1, seed=2)
        large, large_content = self.material("at.wav", THRESHOLD, seed=3)
        code, ids, _, err = self.upload(("audio", small), ("audio", large))
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(len(ids), 2)
        self.assertEqual(self.store_ops()[0], "put")
        self.assertEqual(sorted(self.store_ops()[1:]), sorted(["initiate", "part 1", "part 2", "complete"]))
        self.assert_stored("below.wav", small_content, None)
        self.assert_stored("at.wav", large_content, 2)

    def test_a_part_dropped_or_refused_once_is_sent_again(self):
        # Two files, each losing one part once, on a fast and on a slow link.
        # Where the connection breaks while the part is still being sent,
        # libcurl finds the send failed and cannot send the body again by
        # itself; the part must still be tried again.
        size = 3 * PART + 12345
        cases = [("dropped midway", {"part": 2, "cut_after": 4 * MIB}, "part 2", 0),
                 ("dropped early", {"part": 2, "cut_after": MIB}, "part 2", 0),
                 ("dropped midway on a slow link", {"part": 2, "cut_after": 4 * MIB}, "part 2", 20 * MIB),
                 ("503 once", {"part": 3, "status": 503}, "part 3", 0)]
        for label, fault, retried, rate in cases:
            with self.subTest(label):
                STACK.reset()
                STACK.sim_call("POST", "/__sim/limits", {"store_rate": rate})
                STACK.faults({"PUT cos part": {**fault, "once_per_upload": True}})
                first, first_content = self.material("take-1.wav", size, seed=4)
                second, second_content = self.material("take-2.wav", size, seed=5)
                code, ids, counts, err = self.upload(("audio", first), ("audio", second), progress=True)
                self.assertEqual((code, err), (0, ""))
                ops = self.store_ops()
                self.assertEqual({op: ops.count(op) for op in ops},
                                 {"initiate": 2, "part 1": 2, "part 2": 2, "part 3": 2, "part 4": 2, "complete": 2,
                                  retried: 4})
                self.assert_stored("take-1.wav", first_content, 4)
                self.assert_stored("take-2.wav", second_content, 4)
                # For each file the count never runs backwards, never passes
                # the file and ends at its size.
                restart = next(i for i in range(1, len(counts)) if counts[i] < counts[i - 1])
                for run in (counts[:restart], counts[restart:]):
                    self.assertEqual(run, sorted(set(run)))
                    self.assertEqual(run[-1], size)

    def test_a_part_that_keeps_failing_fails_the_upload_and_aborts_it(self):
        cases = [({"part": 2, "status": 500}, store_failed("take.wav", "", 500), TRIES),
                 ({"part": 2, "cut_after": 1000}, store_failed("take.wav", unreachable("https://")), TRIES),
                 ({"part": 2, "status": 403}, store_failed("take.wav", "", 403), 1)]
        for fault, message, tries in cases:
            with self.subTest(fault=fault):
                STACK.reset()
                STACK.faults({"PUT cos part": fault})
                path, _ = self.material("take.wav", 3 * PART, seed=5)
                code, ids, _, err = self.upload(("audio", path))
                self.assertEqual((code, ids), (1, []))
                self.assertTrue(err.startswith("error: " + message), err)
                ops = self.store_ops()
                self.assertEqual(ops.count("part 2"), tries)
                self.assertEqual(ops[0], "initiate")
                self.assertEqual(ops[-1], "abort")
                self.assertNotIn("complete", ops)
                state = STACK.sim_state()
                self.assertEqual((state["multipart"], state["objects"], state["files"]), ({}, {}, {}))


if __name__ == "__main__":
    unittest.main()
