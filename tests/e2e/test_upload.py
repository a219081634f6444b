"""Material upload and registration against the stand-in, through the real
client code (tests/tools/upload_driver): token, signed object upload and
registration, and every way each of them can fail."""

import base64
import hashlib
import json
import re
import subprocess
import time
import unittest

from expected import (NO_OBJECT_STORE_DOMAIN, NO_STORAGE_ACCOUNT, REGISTRATION_WITHOUT_FILE_ID, UNKNOWN_ERROR,
                      file_id_not_integer, http_status_error, registration_not_json, registration_refused,
                      store_failed, token_not_json, token_refused, token_reply_lacks, token_reply_not_text,
                      unreachable)
from harness import BIN_DIR, STORAGE_ACCOUNT_ID, Stack

STACK = None
DRIVER = BIN_DIR / "upload_driver"
MATERIAL_BUCKET = f"legal-{STORAGE_ACCOUNT_ID}"
CONTRACT_BUCKET = f"legal-online-{STORAGE_ACCOUNT_ID}"
AUDIO_NAME = "歌名（伴奏）.wav"


def setUpModule():
    global STACK
    STACK = Stack()


def tearDownModule():
    STACK.close()


def key_of(day, name):
    dot = name.rfind(".")
    ext = "" if dot <= 0 or dot == len(name) - 1 else name[dot + 1:]
    return f"albums/material/{day}/x/{hashlib.md5(name.replace('.', '').encode()).hexdigest()}.{ext}"


class UploadCase(unittest.TestCase):
    def setUp(self):
        STACK.reset()
        self.files = STACK.root / "files"
        self.files.mkdir(exist_ok=True)

    def material(self, name, content):
        path = self.files / name
        path.write_bytes(content)
        return path

    def upload(self, *pairs, **env):
        """Runs the driver on (role, path) pairs; returns (exit code, stdout, stderr)."""
        before = time.strftime("%Y-%m-%d")
        args = [str(DRIVER)] + [str(x) for pair in pairs for x in pair]
        proc = subprocess.run(args, env=STACK.env(**env), capture_output=True, timeout=120)
        self.days = {before, time.strftime("%Y-%m-%d")}
        out, err = proc.stdout.decode(), proc.stderr.decode()
        self.assert_no_credential_in(out + err)
        return proc.returncode, out, err

    def assert_no_credential_in(self, text):
        # Never let a credential reach the test log, not even in a failure.
        for secret in STACK.issued_secrets():
            self.assertFalse(secret in text, "a temporary credential appeared in the output")

    # Requests carry the cookie, the CSRF token and the upload credentials:
    # compare parts of them, never whole requests, so that a failure cannot
    # print a secret.
    def store_requests(self):
        return [e for e in STACK.journal() if e["store"]]

    def service_requests(self, path):
        return [e for e in STACK.journal() if not e["store"] and e["path"] == path]


class Roles(UploadCase):
    def test_each_role_lands_in_its_bucket_and_is_registered(self):
        audio = self.material("歌名（伴奏）.wav", b"RIFF" + bytes(range(256)) * 400)
        cover = self.material("COVER.PNG", b"\x89PNG\r\n\x1a\n" + b"c" * 3000)
        lyrics = self.material("lyrics.txt", "第一行\n".encode())
        contract = self.material("合同.pdf", b"%PDF-1.4 contract")
        code, out, err = self.upload(("audio", audio), ("cover", cover), ("lyrics", lyrics), ("contract", contract))
        self.assertEqual((code, err), (0, ""))
        ids = [int(x) for x in out.split()]
        self.assertEqual(len(ids), 4)
        self.assertEqual(ids, sorted(ids))

        tokens = self.service_requests("/file/getCosToken")
        self.assertEqual([t["query"].split("&type=")[1] for t in tokens], ["material"] * 3 + ["abc"])
        day = tokens[0]["query"][len("dir=albums%2Fmaterial%2F"):][:10]
        self.assertIn(day, self.days)
        for t in tokens:
            self.assertEqual(t["query"].split("&type=")[0], f"dir=albums%2Fmaterial%2F{day}%2Fx")

        files = STACK.sim_state()["files"]
        expected = [(audio, 11, 1, "audio/x-wav", MATERIAL_BUCKET), (cover, 4, 0, "image/png", MATERIAL_BUCKET),
                    (lyrics, 3, 1, "text/plain", MATERIAL_BUCKET), (contract, 0, 0, "application/pdf", CONTRACT_BUCKET)]
        puts = self.store_requests()
        bodies = [e["body"] for e in self.service_requests("/legal/upload/saveFile")]
        for file_id, put, body, (path, kind, save, mime, bucket) in zip(ids, puts, bodies, expected):
            with self.subTest(name=path.name):
                content = path.read_bytes()
                key = key_of(day, path.name)
                location = f"{bucket}.cos.ap-shanghai.localhost:{STACK.sim_port}/{key}"
                record = {"type": save, "name": path.name, "kind": kind, "dir": f"albums/material/{day}/x",
                          "url": key, "location": location, "mime": mime, "size": len(content),
                          "md5": hashlib.md5(content).hexdigest()}
                # The exact bytes: Python's default separators and \\u escapes.
                self.assertEqual(body, json.dumps(record))
                self.assertTrue(body.isascii())
                self.assertEqual(files[str(file_id)]["bucket"], bucket)
                headers = dict(put["headers"])
                self.assertEqual(put["method"], "PUT")
                self.assertEqual(put["host"], location.split("/")[0])
                self.assertEqual(headers["Content-Length"], str(len(content)))
                self.assertEqual(headers["Content-MD5"], base64.b64encode(hashlib.md5(content).digest()).decode())
                self.assertEqual(headers["Content-Type"], mime)
                signed = re.search(r"&q-header-list=([^&]*)&", headers["Authorization"]).group(1)
                self.assertEqual(signed, "content-length;content-md5;content-type;host;x-cos-security-token")
                stored = STACK.sim_state()["objects"][f"{bucket}/{key}"]
                self.assertEqual((STACK.state / "objects" / stored["file"]).read_bytes(), content)

    def test_secret_key_never_travels(self):
        code, _, _ = self.upload(("audio", self.material("a.wav", b"x" * 10)))
        self.assertEqual(code, 0)
        journal = (STACK.state / "journal.jsonl").read_text()
        line = (STACK.state / "issued_credentials.jsonl").read_text().splitlines()[0]
        sent = [s for s in json.loads(line) if s in journal]
        # The id and the session token go with the upload; the secret key signs it and stays home.
        self.assertEqual(len(sent), 2)


class Names(UploadCase):
    def test_keys_urls_and_types_of_awkward_names(self):
        cases = [("README", "file", "application/octet-stream"), ("a.", "file", "application/octet-stream"),
                 (".wav", "file", "application/octet-stream"), ("a.b.wav", "audio/x-wav", "audio/x-wav"),
                 ("封 面%#?.Jpeg", "image/jpeg", "image/jpeg"), ("notes.lrc", "file", "application/octet-stream")]
        for name, mime, content_type in cases:
            with self.subTest(name=name):
                STACK.reset()
                code, out, err = self.upload(("cover", self.material(name, name.encode() * 3)))
                self.assertEqual((code, err), (0, ""))
                put = self.store_requests()[0]
                record = STACK.sim_state()["files"][out.strip()]
                key = key_of(record["dir"][16:26], name)
                self.assertEqual(record["url"], key)
                self.assertEqual(record["mime"], mime)
                self.assertEqual(dict(put["headers"])["Content-Type"], content_type)
                # The path travels percent-encoded, with only unreserved characters and "/" left.
                self.assertRegex(put["path"], r"^/[A-Za-z0-9/._~%-]+$")
                self.assertEqual(put["path"], "/" + "".join(
                    c if c.isascii() and (c.isalnum() or c in "/-_.~") else
                    "".join(f"%{b:02X}" for b in c.encode()) for c in key))


class Refusals(UploadCase):
    def expect_failure(self, faults, message, prefix=False, file_name=AUDIO_NAME):
        STACK.reset()
        STACK.faults(faults)
        code, out, err = self.upload(("audio", self.material(file_name, b"RIFF" + b"a" * 5000)))
        self.assertEqual((code, out), (1, ""))
        self.assertTrue(err.startswith("error: "), err)
        got = err[len("error: "):].rstrip("\n")
        if prefix:
            self.assertTrue(got.startswith(message), got)
        else:
            self.assertEqual(got, message)

    def test_tampered_uploads_are_refused_and_not_registered(self):
        cases = [({"PUT cos": {"corrupt": True}},
                  store_failed(AUDIO_NAME, "BadDigest: The Content-MD5 you specified did not match what was received.", 400)),
                 ({"GET /file/getCosToken": {"wrong_key": True}},
                  store_failed(AUDIO_NAME, "SignatureDoesNotMatch: The Signature you specified is invalid.", 403))]
        for faults, message in cases:
            with self.subTest(faults=faults):
                self.expect_failure(faults, message)
                # A refusal that would come back the same is not sent again.
                self.assertEqual(len(self.store_requests()), 1)
                self.assertEqual(STACK.sim_state()["objects"], {})
                self.assertEqual(len(self.service_requests("/legal/upload/saveFile")), 0)

    def test_failure_texts(self):
        port = STACK.sim_port
        token, store, save = "GET /file/getCosToken", "PUT cos", "POST /legal/upload/saveFile"
        cases = [
            ({token: {"refuse": {"code": 5, "message": "额度已用完"}}}, token_refused("额度已用完")),
            ({token: {"refuse": {"code": 1}}}, token_refused(UNKNOWN_ERROR)),
            ({token: {"body": {"code": 1, "status": 0, "message": "仅看 code"}}}, token_refused("仅看 code")),
            ({token: {"body": {"status": 0, "message": "没有 code"}}}, token_refused("没有 code")),
            ({token: {"body": {"code": "0", "message": None}}}, token_refused(UNKNOWN_ERROR)),
            ({token: {"html": True}}, token_not_json(200)),
            ({token: {"status": 500}},
             http_status_error(500, "Internal Server Error", f"https://127.0.0.1:{port}/file/getCosToken")),
            ({token: {"omit": "sessionToken"}}, token_reply_lacks("data.credentials.sessionToken")),
            ({token: {"body": {"code": 0, "data": {"credentials": {"tmpSecretId": 1}}}}},
             token_reply_not_text("data.credentials.tmpSecretId")),
            ({store: {"status": 503}}, store_failed(AUDIO_NAME, "Service Unavailable", 503)),
            ({store: {"drop": True}},
             store_failed(AUDIO_NAME, unreachable(f"https://{MATERIAL_BUCKET}.cos.ap-shanghai.localhost:{port}/albums/")),
             True),
            ({store: {"cut_after": 1000}},
             store_failed(AUDIO_NAME, unreachable(f"https://{MATERIAL_BUCKET}.cos.ap-shanghai.localhost:{port}/albums/")),
             True),
            ({save: {"refuse": {"code": 2, "message": "文件重复"}}}, registration_refused(AUDIO_NAME, "文件重复")),
            ({save: {"refuse": {"code": 2}}}, registration_refused(AUDIO_NAME, UNKNOWN_ERROR)),
            ({save: {"html": True}}, registration_not_json(200)),
            ({save: {"status": 502}},
             http_status_error(502, "Bad Gateway", f"https://127.0.0.1:{port}/legal/upload/saveFile")),
            ({save: {"body": {"code": 0, "data": {"file_id": "12a"}}}}, file_id_not_integer('"12a"')),
            ({save: {"body": {"code": 0, "data": {}}}}, REGISTRATION_WITHOUT_FILE_ID),
        ]
        for faults, message, *prefix in cases:
            with self.subTest(faults=faults):
                self.expect_failure(faults, message, bool(prefix))
                if store in faults:
                    # A PUT that failed in a way worth another try is sent
                    # five times in all before the upload gives up.
                    self.assertEqual(len(self.store_requests()), 5)

    def test_a_dropped_write_is_never_sent_twice(self):
        # The registration reaches the service on a reused connection that
        # then closes without a reply: the client must fail, not resend it.
        STACK.reset()
        STACK.faults({"POST /legal/upload/saveFile": {"drop": True}})
        code, _, err = self.upload(("audio", self.material("a.wav", b"RIFF" + b"a" * 100)))
        self.assertEqual(code, 1)
        self.assertIn(unreachable(""), err)
        self.assertEqual(len(self.service_requests("/legal/upload/saveFile")), 1)

    def test_missing_storage_settings_fail_before_any_request(self):
        cases = [("storage_account_id", NO_STORAGE_ACCOUNT), ("object_store_domain", NO_OBJECT_STORE_DOMAIN)]
        for setting, message in cases:
            with self.subTest(setting=setting):
                STACK.reset()
                settings = STACK.root / f"without-{setting}.toml"
                settings.write_text("".join(line for line in STACK.settings.read_text().splitlines(True)
                                            if not line.startswith(setting)))
                code, _, err = self.upload(("contract", self.material("c.pdf", b"%PDF")),
                                           GADRI_NADIRO_SETTINGS=str(settings))
                self.assertEqual((code, err), (1, f"error: {message}\n"))
                self.assertEqual(len(self.service_requests("/file/getCosToken")), 0)

    def test_missing_source_fails_after_the_token(self):
        STACK.reset()
        code, out, err = self.upload(("lyrics", self.files / "absent.txt"))
        self.assertEqual(code, 1)
        self.assertEqual(err, f"error: [Errno 2] No such file or directory: '{self.files / 'absent.txt'}'\n")
        self.assertEqual(len(self.service_requests("/file/getCosToken")), 1)
        self.assertEqual(len(self.store_requests()), 0)


class Successes(UploadCase):
    def test_reply_variants_that_pass(self):
        for faults in [{"GET /file/getCosToken": {"no_message": True}},
                       {"POST /legal/upload/saveFile": {"file_id_text": True}}]:
            with self.subTest(faults=faults):
                STACK.reset()
                STACK.faults(faults)
                code, out, err = self.upload(("audio", self.material("a.wav", b"RIFF")))
                self.assertEqual((code, out, err), (0, "880001\n", ""))


if __name__ == "__main__":
    unittest.main()
