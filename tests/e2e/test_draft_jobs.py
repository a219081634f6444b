"""The bounds of background draft jobs, end to end: request ids past their
length and jobs past the running bound are refused before anything is read,
leave no request folder and change no entry; a job that ends gives its place
back. (Expiry and the bound on finished entries are unit tests: they would
take an hour or a thousand jobs here.)"""

import os
import time
import unittest
import urllib.parse

from expected import DRAFTS_ROUTE, busy, missing_files, request_id_too_long
from harness import Stack, assert_emptied
from test_drafts import AUDIO, CONTRACT, COVER, multipart, release_fields

STACK = None
TMP = None
MAX_ID_CHARS = 128
MAX_RUNNING = 4
SMALL = AUDIO[:1] + [COVER, CONTRACT]  # a release that succeeds with audioCount 1


def setUpModule():
    global STACK, TMP
    STACK = Stack()
    TMP = STACK.root / "tmp"
    TMP.mkdir()
    STACK.start_connector(TMPDIR=str(TMP))


def tearDownModule():
    STACK.close()


def post_job(request_id, files=SMALL, **fields):
    content_type, body = multipart(release_fields(audioCount="1", **fields), files)
    return STACK.request("POST", "/drafts?requestId=" + urllib.parse.quote(request_id), body=body,
                         headers={"Content-Type": content_type})


def status_of(request_id):
    code, _, body = STACK.request("GET", "/draft-status?requestId=" + urllib.parse.quote(request_id))
    return code, body


def poll(request_id, timeout=60):
    deadline = time.time() + timeout
    while time.time() < deadline:
        code, body = status_of(request_id)
        assert code == 200, (code, body)
        if body["status"] != "processing":
            return body
        time.sleep(0.1)
    raise AssertionError(f"job {request_id} did not finish")


def refusal(status, message):
    return {"ok": False, "message": message,
            "error": {"interface": DRAFTS_ROUTE, "httpStatus": status, "message": message}}


class JobBounds(unittest.TestCase):
    def setUp(self):
        STACK.reset()

    def tearDown(self):
        assert_emptied(self, TMP)

    def test_request_ids_are_bounded_in_characters(self):
        too_long = "a" * (MAX_ID_CHARS + 1)
        text = request_id_too_long(MAX_ID_CHARS)
        code, _, body = post_job(too_long)
        self.assertEqual((code, body), (400, refusal(400, text)))
        self.assertEqual(os.listdir(TMP), [])
        self.assertEqual(status_of(too_long), (400, {"ok": False, "message": text}))
        self.assertEqual(STACK.journal(), [])
        # At the bound an id is served, however many bytes its characters take.
        at_bound = "夜" * MAX_ID_CHARS
        code, _, body = post_job(at_bound)
        self.assertEqual((code, body), (202, {"ok": True, "status": "processing", "requestId": at_bound}))
        self.assertEqual(poll(at_bound)["status"], "success")
        self.assertEqual(status_of("a" * MAX_ID_CHARS)[0], 404)

    def test_a_job_past_the_running_bound_is_refused_and_changes_nothing(self):
        # An entry that a refused job of the same id must leave as it is.
        code, _, _ = post_job("done", files=[COVER])
        self.assertEqual(code, 202)
        done = poll("done")
        self.assertEqual(done["error"]["message"], missing_files("audio"))

        # The running jobs are held at their landing page.
        STACK.faults({"GET /legal/index": {"delay": 8, "times": MAX_RUNNING}})
        held = [f"held-{i}" for i in range(MAX_RUNNING)]
        for request_id in held:
            self.assertEqual(post_job(request_id)[0], 202)
        folders = sorted(os.listdir(TMP))
        self.assertEqual(len(folders), MAX_RUNNING)

        text = busy(MAX_RUNNING)
        for request_id in ("done", "new"):
            with self.subTest(request_id=request_id):
                code, _, body = post_job(request_id)
                self.assertEqual((code, body), (503, refusal(503, text)))
        self.assertEqual(status_of("done"), (200, done))
        self.assertEqual(status_of("new")[0], 404)
        self.assertEqual(sorted(os.listdir(TMP)), folders)
        for request_id in held:  # the bound was full when the others came
            self.assertEqual(status_of(request_id), (200, {"status": "processing"}))

        # A job that ends gives its place back.
        for request_id in held:
            self.assertEqual(poll(request_id)["status"], "success")
        code, _, _ = post_job("new")
        self.assertEqual(code, 202)
        self.assertEqual(poll("new")["status"], "success")


if __name__ == "__main__":
    unittest.main()
