"""The Windows connector and tool under Wine, against the same stand-in as the
Linux suites: health, artist search, a draft job with Chinese file names, a
large track that goes up in parts with one part sent again, cookie sync from
a listed extension and the refusal of another, a foreign Host, and the tool
reading its materials from a folder with a Chinese name."""

import hashlib
import json
import random
import time
import unittest
import urllib.parse

from wine_stack import WineStack, toml_literal, windows_path
import harness
from expected import COOKIE_STORED, REGISTERED_LINE, health_reply, missing_material
from harness import COOKIE, ORIGIN, split_reply
from test_drafts import AUDIO, CONTRACT, COVER, multipart, release_fields
from test_upload_parts import MIB, store_op

EXTENSION_ID = "abcdefghijklmnopabcdefghijklmnop"
OTHER_ID = "ponmlkjihgfedcbaponmlkjihgfedcbb"
STACK = None
COOKIE_FILE = None


def setUpModule():
    global STACK, COOKIE_FILE
    STACK = WineStack(f'allowed_extension_ids = ["{EXTENSION_ID}"]\n')
    COOKIE_FILE = STACK.home / "同步" / "nadiro-cookie"
    COOKIE_FILE.parent.mkdir()
    COOKIE_FILE.write_text(COOKIE + "\n", encoding="utf-8")
    STACK.start_connector(NADIRO_COOKIE_FILE=str(COOKIE_FILE))


def tearDownModule():
    STACK.close()


def push_cookie(cookie, extension):
    body = json.dumps({"cookie": cookie}).encode()
    head = (b"POST /auth/cookie HTTP/1.1\r\nHost: " + STACK.host + b"\r\nConnection: close\r\n"
            b"Origin: chrome-extension://" + extension.encode() + b"\r\n"
            b"Content-Type: application/json\r\nContent-Length: " + str(len(body)).encode() + b"\r\n\r\n")
    status, _, reply = split_reply(STACK.raw(head + body))
    return int(status.split()[1]), json.loads(reply)


class Connector(unittest.TestCase):
    def setUp(self):
        STACK.reset()

    def test_health_is_connected(self):
        status, _, body = STACK.request("GET", "/health", headers={"Origin": ORIGIN})
        self.assertEqual((status, body),
                         (200, health_reply(connected=True)))
        cookies = [dict(e["headers"]).get("Cookie") for e in STACK.journal()]
        self.assertEqual(cookies, [COOKIE, COOKIE])

    def test_artist_search(self):
        status, _, body = STACK.request("GET", "/artist-search?name=" + urllib.parse.quote("林夜"))
        self.assertEqual(status, 200, body)
        self.assertEqual(body["ok"], True)
        self.assertEqual(body["requestedName"], "林夜")

    def test_a_foreign_host_is_refused(self):
        raw = STACK.raw(b"GET /health HTTP/1.1\r\nHost: gadri.example.net\r\nConnection: close\r\n\r\n")
        self.assertEqual(split_reply(raw)[0].split()[1], "403")
        self.assertEqual(STACK.journal(), [])

    def test_a_draft_job_with_chinese_file_names(self):
        files = [AUDIO[0], ("audio", "夜路（现场版）.wav", AUDIO[1][2]), COVER, CONTRACT]
        content_type, body = multipart(release_fields(audioCount="2"), files)
        status, _, reply = STACK.request("POST", "/drafts?requestId=win-1", body=body,
                                         headers={"Content-Type": content_type, "Origin": ORIGIN})
        self.assertEqual((status, reply), (202, {"ok": True, "status": "processing", "requestId": "win-1"}))
        deadline = time.time() + 120
        while True:
            status, _, job = STACK.request("GET", "/draft-status?requestId=win-1")
            self.assertEqual(status, 200, job)
            if job["status"] != "processing" or time.time() > deadline:
                break
            time.sleep(0.2)
        self.assertEqual(job["status"], "success", job)
        registered = [json.loads(e["body"])["name"] for e in STACK.journal() if e["path"] == "/legal/upload/saveFile"]
        self.assertEqual(registered[:2], ["夜路（伴奏）-林夜-01.wav", "夜路（现场版）.wav"])
        self.assertEqual(len([e for e in STACK.journal() if e["store"]]), 4)
        # The request folder is gone once the job has ended.
        temp = STACK.wine.temp_folder()
        deadline = time.time() + 10
        while (leftovers := [p.name for p in temp.iterdir() if p.name.startswith("gadri-nadiro-")]) \
                and time.time() < deadline:
            time.sleep(0.1)
        self.assertEqual(leftovers, [])


    def test_a_large_track_goes_up_in_parts_and_a_part_cut_once_is_sent_again(self):
        # Two parts of 8 MiB and a last one of 4 MiB, read back from the
        # Windows spool; the second is cut midway once, and sent again.
        audio = "夜路（伴奏）.wav"
        content = random.Random(3).randbytes(20 * MIB)
        STACK.faults({"PUT cos part": {"part": 2, "cut_after": 4 * MIB, "once_per_upload": True}})
        content_type, body = multipart(release_fields(audioCount="1"), [("audio", audio, content), COVER, CONTRACT])
        status, _, reply = STACK.request("POST", "/drafts", body=body,
                                         headers={"Content-Type": content_type, "Origin": ORIGIN})
        self.assertEqual((status, reply["ok"]), (200, True), reply)
        ops = [store_op(e) for e in STACK.journal() if e["store"]]
        self.assertEqual({op: ops.count(op) for op in ops},
                         {"initiate": 1, "part 1": 1, "part 2": 2, "part 3": 1, "complete": 1, "put": 2})
        record, obj, stored = STACK.stored_material(audio)
        self.assertEqual((record["size"], record["md5"], obj.get("parts")),
                         (len(content), hashlib.md5(content).hexdigest(), 3))
        self.assertTrue(stored == content, "the stored object differs from the file")


class CookieSync(unittest.TestCase):
    def test_a_listed_extension_stores_and_another_is_refused(self):
        status, reply = push_cookie("sid=other; uid=2", OTHER_ID)
        self.assertEqual(status, 403, reply)
        self.assertEqual(COOKIE_FILE.read_text(encoding="utf-8"), COOKIE + "\n")
        status, reply = push_cookie("sid=synced; uid=3", EXTENSION_ID)
        self.assertEqual((status, reply), (200, {"ok": True, "message": COOKIE_STORED}))
        self.assertEqual(COOKIE_FILE.read_text(encoding="utf-8").strip(), "sid=synced; uid=3")
        # Put the session back for the other cases.
        push_cookie(COOKIE, EXTENSION_ID)


class SystemCertificates(unittest.TestCase):
    def test_without_a_ca_bundle_peers_are_verified_against_the_system_store(self):
        """With no ca_bundle, the stand-in's private CA is refused until it is
        in the prefix's Root store; then the same run gets past the service's
        first call (and stops at the missing materials)."""
        settings = STACK.root / "no-bundle.toml"
        settings.write_text(
            STACK.settings_text().replace(next(line for line in STACK.settings_text().splitlines()
                                               if line.startswith("ca_bundle")) + "\n", "")
            + '[release]\nartist = "测试艺人"\nsinger_id = "12345678"\ntitle = "夜航"\n'
            f'package = {toml_literal(windows_path(STACK.root / "没有的文件夹"))}\n', encoding="utf-8")
        self.assertNotIn("ca_bundle", settings.read_text(encoding="utf-8"))
        cwd = STACK.root / "cert-run"
        cwd.mkdir()
        env = dict(GADRI_NADIRO_SETTINGS=str(settings), NADIRO_COOKIE_FILE=str(COOKIE_FILE))
        refused = STACK.run_tool(cwd=cwd, **env).stderr.decode("utf-8")
        self.assertIn("/legal/index", refused)
        self.assertIn("SSL certificate problem", refused)
        STACK.wine.trust_root_certificate(STACK.ca)
        trusted = STACK.run_tool(cwd=cwd, **env).stderr.decode("utf-8")
        self.assertNotIn("SSL", trusted)
        self.assertIn(missing_material(""), trusted)


class Tool(unittest.TestCase):
    def test_the_tool_reads_its_materials_from_a_folder(self):
        STACK.reset()
        artist, title = "测试艺人", "夜航"
        package = STACK.root / "素材 文件夹"
        names = {"audio": package / f"{artist}-{title}" / f"{title}（氛围版）.wav",
                 "cover": package / "专辑封面.png", "lyrics": package / "纯音乐歌词.txt",
                 "contract": package / f"{title}-{artist}.pdf"}
        names["audio"].parent.mkdir(parents=True)
        for role, path in names.items():
            path.write_bytes(f"{role} bytes".encode() * 100)
        settings = STACK.root / "tool-settings.toml"
        settings.write_text(STACK.settings_text(
            f'[release]\nartist = "{artist}"\nsinger_id = "12345678"\ntitle = "{title}"\n'
            f'package = {toml_literal(windows_path(package))}\n'), encoding="utf-8")
        cwd = STACK.root / "tool-run"
        cwd.mkdir()
        run = STACK.run_tool(cwd=cwd, GADRI_NADIRO_SETTINGS=str(settings), NADIRO_COOKIE_FILE=str(COOKIE_FILE))
        out = run.stdout.decode("utf-8")
        err = run.stderr.decode("utf-8")
        self.assertNotIn(COOKIE, out + err)
        self.assertEqual(run.returncode, 0, err)
        uploaded = [m[1] for m in map(REGISTERED_LINE.match, out.splitlines()) if m]
        self.assertEqual(uploaded, ["audio", "cover", "lyrics", "contract"])
        registered = [json.loads(e["body"])["name"] for e in STACK.journal() if e["path"] == "/legal/upload/saveFile"]
        self.assertEqual(registered, [p.name for p in names.values()])
        self.assertEqual(len([e for e in STACK.journal() if e["path"] == "/legal/albumsApi"]), 1)
        traces = list((cwd / "logs" / "nadiro-draft-traces").iterdir())
        self.assertEqual(len(traces), 1)


if __name__ == "__main__":
    unittest.main()
