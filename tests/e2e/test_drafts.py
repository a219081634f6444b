"""POST /drafts and GET /draft-status end to end: the connector executable,
the stand-in service and object store, real multipart bodies over loopback."""

import hashlib
import json
import time
import unittest
import uuid

from expected import (CREATE_DRAFT, DRAFT_REFUSED, DRAFTS_ROUTE, EXPIRED, MISSING_REQUEST_ID, MISSING_SONG_OR_ARTIST,
                      NOT_JSON, NOT_MULTIPART, UPDATE_DRAFT, artist_unconfirmed, audio_count_mismatch,
                      failure_message, label_id, lyrics_too_large, missing_files, not_listed, pay_mode,
                      readback_failed, start_line)
from harness import ORIGIN, Stack, assert_emptied

STACK = None
TMP = None

ARTIST = "林夜"
SELECTED = json.dumps([{"requested_name": ARTIST, "singer_id": "880001", "singer_name": "林夜",
                        "singer_pic": "https://img.example/880001.jpg"}], ensure_ascii=False)
LYRICS_TEXT = "夜路\r\n作词：林夜\r\n\r\n第一行\r\n第二行\r\n"
TEMPLATE_READS = 3  # 236703 unreadable, 236696 without songs, 236693 serves
LYRIC_CAP = 1 << 20  # the largest lyric file a request may carry


def setUpModule():
    global STACK, TMP
    STACK = Stack()
    TMP = STACK.root / "tmp"
    TMP.mkdir()
    STACK.start_connector(TMPDIR=str(TMP))


def tearDownModule():
    # The connector writes no log: after every case of this suite, failures
    # included, its output is the start line alone.
    try:
        out, err = STACK.stop_connector_and_collect_output()
        assert (STACK.start_line + out, err) == (start_line(STACK.port), ""), \
            (STACK.start_line + out, err)
    finally:
        STACK.close()


def multipart(fields, files):
    """A multipart/form-data body as a browser writes it: (content type, bytes)."""
    boundary = "----WebKitFormBoundary" + uuid.uuid4().hex[:16]
    out = []
    for name, value in fields:
        out.append(f'--{boundary}\r\nContent-Disposition: form-data; name="{name}"\r\n\r\n'.encode() +
                   value.encode() + b"\r\n")
    for name, filename, content in files:
        out.append(f'--{boundary}\r\nContent-Disposition: form-data; name="{name}"; filename="{filename}"\r\n'
                   f'Content-Type: application/octet-stream\r\n\r\n'.encode() + content + b"\r\n")
    out.append(f"--{boundary}--\r\n".encode())
    return f"multipart/form-data; boundary={boundary}", b"".join(out)


def wav(tag):
    return b"RIFF" + tag.encode() + b"\x00" * 2000 + b"\r\n"  # its own trailing CR LF must survive


AUDIO = [("audio", "素材/夜路（伴奏）-林夜-01.wav", wav("a1")),
         ("audio", "夜路（Live）.wav", wav("a2")),
         ("audio", "夜路-03.wav", wav("a3"))]
COVER = ("cover", "封面.png", b"\x89PNG\r\n\x1a\n" + b"p" * 500)
LYRICS = ("lyrics", "带人声歌词.txt", LYRICS_TEXT.encode("gb18030"))
CONTRACT = ("contract", "合同.pdf", b"%PDF-1.4\n" + b"c" * 300)


def release_fields(**overrides):
    fields = {"songName": "夜路", "albumName": "", "artist": ARTIST, "subtitle": "", "brand": "",
              "lyricist": "林夜", "composer": "林夜", "issueRemark": "首发", "lyricsMode": "txt-fill",
              "selectedArtists": SELECTED, "audioCount": "3", "languages": "9,1"}
    fields.update(overrides)
    return [(k, v) for k, v in fields.items() if v is not None]


def post_draft(fields, files, request_id=None, headers=None):
    content_type, body = multipart(fields, files)
    path = "/drafts" + (f"?requestId={request_id}" if request_id else "")
    return STACK.request("POST", path, body=body, headers={"Content-Type": content_type, **(headers or {})})


def poll(request_id, timeout=60):
    deadline = time.time() + timeout
    while time.time() < deadline:
        status, _, body = STACK.request("GET", f"/draft-status?requestId={request_id}")
        assert status == 200, (status, body)
        if body["status"] != "processing":
            return body
        time.sleep(0.1)
    raise AssertionError("job did not finish")


TEMPLATE_ID = "236693"  # the template draft that serves
ENVELOPE_TAIL = ["from", "draft", "is_manager", "tag", "scene", "songs_del", "singer_sources"]
# What the first write drops from the template's album and song.
ALBUM_DROPPED = {"id", "company_id", "user_id", "global_id", "master_id", "approval_id", "approval_reason",
                 "created_at", "updated_at", "user", "brand", "subject", "cover"}
SONG_DROPPED = {"id", "user_id", "company_id", "album_id", "open_song_id", "global_id", "approval_reason",
                "issue_song_id", "user", "accom_song", "project"}
# The song's material keys that the create takes from the template song.
TEMPLATE_FILE_KEYS = ["audio_file_id", "txt_file_id", "lyric_file_id", "lyric", "lyric_type", "contract_files_id"]


def service_sequence(journal):
    return [("PUT cos" if e["store"] else f"{e['method']} {e['path']}") for e in journal]


def body_of(journal, path):
    return [json.loads(e["body"]) for e in journal if e["path"] == path and not e["store"]]


class DraftCase(unittest.TestCase):
    def setUp(self):
        STACK.reset()

    def tearDown(self):
        assert_emptied(self, TMP)


class FullRelease(DraftCase):
    files = AUDIO + [COVER, LYRICS, CONTRACT]

    def check_service_traffic(self, album_id):
        journal = STACK.journal()
        n, l, c = 3, 1, 1
        sequence = service_sequence(journal)
        expected = ["GET /legal/index"]
        for _ in range(n + 1 + l + c):
            expected += ["GET /file/getCosToken", "PUT cos", "POST /legal/upload/saveFile"]
        expected += ["GET /legal/new-issue/list"] + ["GET /legal/new-issue/detail"] * TEMPLATE_READS
        expected += ["POST /legal/new-issue/create", "GET /legal/new-issue/detail", "POST /legal/new-issue/update",
                     "GET /legal/new-issue/detail", "GET /legal/new-issue/list"]
        self.assertEqual(sequence, expected)
        self.assertEqual(sum(1 for s in sequence if s != "PUT cos"), 2 * n + 2 * l + 2 * c + TEMPLATE_READS + 9)
        self.assertEqual(sequence.count("PUT cos"), n + 1 + l + c)
        self.assertEqual({e["alpn"] for e in journal}, {"http/1.1"})  # service and object store alike
        self.assertEqual(journal[-1]["query"],
                         "scene=manage&load=album&tab=apply&state=1&page=1&limit=100"
                         "&keyword=%E5%A4%9C%E8%B7%AF&match_type=exact")
        self.assertEqual(journal[-2]["query"], f"id={album_id}&scene=all")

        # One TLS connection per host for the whole run, reused by every call
        # to that host, the writes and the six PUTs included.
        self.assertEqual(STACK.tls_handshakes(),
                         {"handshakes": 3, "by_host": {f"127.0.0.1:{STACK.sim_port}": 1,
                                                       STACK.bucket_host("legal"): 1,
                                                       STACK.bucket_host("legal-online"): 1}})

        # The stored objects are the exact bytes sent, own trailing CR LF included.
        registered = body_of(journal, "/legal/upload/saveFile")
        self.assertEqual([r["name"] for r in registered],
                         ["夜路（伴奏）-林夜-01.wav", "夜路（Live）.wav", "夜路-03.wav", "封面.png", "带人声歌词.txt", "合同.pdf"])
        sent = {name.rsplit("/", 1)[-1]: content for _, name, content in self.files}
        for record in registered:
            self.assertEqual(record["md5"], hashlib.md5(sent[record["name"]]).hexdigest(), record["name"])
            self.assertEqual(record["size"], len(sent[record["name"]]))

        create = body_of(journal, "/legal/new-issue/create")[0]
        self.assertEqual(create["album"]["album_type"], "ep")
        self.assertIsNone(create["album"]["cover_map_id"])
        self.assertEqual([s["singer_name"] for s in create["album"]["tme_singers"]], [ARTIST])
        self.assertEqual(create["songList"][0]["contract_complete"], 0)
        self.assertEqual(len(create["songList"]), 1)
        self.assertEqual(create["draft"], 1)

        update = body_of(journal, "/legal/new-issue/update")[0]
        self.assertEqual(update["draft"], 1)
        self.assertNotIn("last_approve", update)
        album = update["album"]
        self.assertEqual(album["album_type"], "ep")
        self.assertEqual(album["brand_id"], 3624710)
        self.assertEqual(album["language"], 1)
        self.assertEqual(album["brand_show_name"], "Tessaro")
        self.assertEqual(album["stamper"], "测试-13800000000")
        songs = update["songList"]
        self.assertEqual([(s["name"], s["version_note"]) for s in songs],
                         [("夜路", "伴奏"), ("夜路", "Live"), ("夜路", "")])
        self.assertEqual([s.get("expanded") for s in songs[1:]], [True, True])
        first = songs[0]
        self.assertEqual(first["lyric_head"], "夜路\n作词：林夜")
        self.assertEqual(first["lyric"], "第一行\n第二行")
        self.assertEqual(first["lyric_type"], 1)
        self.assertEqual(first["planer"], ["Quelmo"])
        self.assertEqual(first["contract_remark"], "首发")
        self.assertEqual(first["contract_files_id"], str(first["recording"]["copyright_map_id"]))
        for song in songs:
            self.assertEqual(song["origins"]["lyrics_right"], 2)
            self.assertEqual(song["origins"]["lyrics_right_type"], 1)
            self.assertEqual(song["origins"]["lyrics_right_date"], "")
            self.assertEqual(song["origins"]["lyrics_right_rate"], 100)
        self.assertEqual(first["lyrics"]["lyrics_share"], 100)
        self.assertEqual(first["composing"]["original_copyright_name"], "Tessaro")
        for song in songs[1:]:
            self.assertNotIn("id", song)
            self.assertNotIn("id", song["recording"])
        self.assertEqual(len({s["audio_file_id"] for s in songs}), 3)
        self.check_keys_and_ids(create, update)

    def check_keys_and_ids(self, create, update):
        state = STACK.sim_state()
        template = state["drafts"][TEMPLATE_ID]
        template_song = template["songList"][0]
        ids = {record["name"]: record["file_id"] for record in state["files"].values()}

        # The create: the template's keys in its order, less what it drops,
        # the envelope after them; the song's material ids are the template's.
        self.assertEqual(list(create), ["album", "songList", "groupList", "last_approve"] + ENVELOPE_TAIL)
        self.assertEqual(list(create["album"]), [k for k in template["album"] if k not in ALBUM_DROPPED])
        created_song = create["songList"][0]
        self.assertEqual(list(created_song), [k for k in template_song if k not in SONG_DROPPED])
        self.assertEqual({k: created_song[k] for k in TEMPLATE_FILE_KEYS},
                         {k: template_song.get(k) for k in TEMPLATE_FILE_KEYS})
        self.assertNotIn(created_song["audio_file_id"], ids.values())

        # The update: the read-back's keys in its order (what was created,
        # then the ids the service gave), the update's new keys after them.
        self.assertEqual(list(update), ["album", "songList", "groupList"] + ENVELOPE_TAIL)
        self.assertEqual(list(update["album"]), list(create["album"]) + ["id", "created_at", "updated_at"])
        songs = update["songList"]
        self.assertEqual(list(songs[0]), list(created_song) + ["id", "issue_song_id", "global_id", "album_id",
                                                               "lyric_head"])

        # Each registered id under its own key, numbers as numbers.
        audio_names = [name.rsplit("/", 1)[-1] for _, name, _ in AUDIO]
        self.assertEqual(update["album"]["cover_map_id"], ids[COVER[1]])
        self.assertEqual([s["audio_file_id"] for s in songs], [ids[n] for n in audio_names])
        contract_id = ids[CONTRACT[1]]
        for song in songs:
            self.assertEqual(song["txt_file_id"], ids[LYRICS[1]])
            self.assertEqual(song["contract_files_id"], str(contract_id))
            for section in ("recording", "lyrics", "composing"):
                self.assertIs(type(song[section]["copyright_map_id"]), int, section)
                self.assertEqual(song[section]["copyright_map_id"], contract_id, section)

    def test_synchronous(self):
        status, headers, body = post_draft(release_fields(), self.files, headers={"Origin": ORIGIN})
        self.assertEqual(status, 200, body)
        self.assertEqual(list(body), ["ok", "albumId"])
        self.assertTrue(body["ok"])
        self.assertEqual(dict(headers)["Access-Control-Allow-Origin"], ORIGIN)
        self.check_service_traffic(body["albumId"])

    def test_as_a_job(self):
        status, _, body = post_draft(release_fields(), self.files, request_id="job-1")
        self.assertEqual((status, body), (202, {"ok": True, "status": "processing", "requestId": "job-1"}))
        entry = poll("job-1")
        self.assertEqual(list(entry), ["status", "ok", "albumId"])
        self.assertEqual(entry["status"], "success")
        self.check_service_traffic(entry["albumId"])
        # The same id again starts over at processing; the landing page is
        # held back so that the job is still at work when it is polled.
        STACK.reset()
        STACK.faults({"GET /legal/index": {"delay": 3, "times": 1}})
        status, _, _ = post_draft(release_fields(), self.files, request_id="job-1")
        self.assertEqual(status, 202)
        self.assertEqual(STACK.request("GET", "/draft-status?requestId=job-1")[2], {"status": "processing"})
        self.assertEqual(poll("job-1")["status"], "success")


class SmallReleases(DraftCase):
    """One track and a cover: what varies is the release, not its size."""

    def test_two_performers_reach_both_writes_in_order(self):
        selected = json.dumps([{"requested_name": "Vox", "singer_id": "880010", "singer_name": "Vox"},
                               {"requested_name": ARTIST, "singer_id": "880001", "singer_name": "林夜"}],
                              ensure_ascii=False)
        code, _, body = post_draft(release_fields(artist="林夜，Vox", selectedArtists=selected, audioCount="1"),
                                   AUDIO[:1] + [COVER, CONTRACT])
        self.assertEqual(code, 200, body)
        journal = STACK.journal()
        create = body_of(journal, "/legal/new-issue/create")[0]
        update = body_of(journal, "/legal/new-issue/update")[0]
        performers = [("林夜", "880001"), ("Vox", "880010")]
        for what, doc in (("create", create), ("update", update)):
            for owner in (doc["album"], doc["songList"][0]):
                self.assertEqual([(s["singer_name"], s["singer_id"]) for s in owner["tme_singers"]], performers, what)
        self.assertEqual(update["album"]["singer"], "林夜，Vox")
        self.assertEqual(update["songList"][0]["singer"], "林夜，Vox")

    def test_album_id_given_as_text_is_found_in_the_pending_list(self):
        STACK.faults({"POST /legal/new-issue/create": {"album_id_text": True}})
        code, _, body = post_draft(release_fields(audioCount="1"), AUDIO[:1] + [COVER, CONTRACT])
        self.assertEqual(code, 200, body)
        self.assertIsInstance(body["albumId"], str)
        journal = STACK.journal()
        self.assertEqual(str(body_of(journal, "/legal/new-issue/update")[0]["album"]["id"]), body["albumId"])
        self.assertEqual(service_sequence(journal)[-1], "GET /legal/new-issue/list")


class Failures(DraftCase):
    def expect(self, fields, files, interface, status, message, faults=None):
        """The failure both at once and as a job entry. `message` may be a
        function of the album id that the run created."""
        for request_id in (None, "fail-" + uuid.uuid4().hex[:6]):
            with self.subTest(job=bool(request_id)):
                STACK.reset()
                if faults:
                    STACK.faults(faults)
                code, _, body = post_draft(fields, files, request_id=request_id)
                if request_id:
                    self.assertEqual(code, 202)
                    body = poll(request_id)
                    self.assertEqual(body.pop("status"), "error")
                else:
                    self.assertEqual(code, status)
                text = message
                if callable(message):
                    text = message(body_of(STACK.journal(), "/legal/new-issue/update")[0]["album"]["id"])
                self.assertEqual(body, {"ok": False, "message": failure_message(interface, status, text),
                                        "error": {"interface": interface, "httpStatus": status, "message": text}})

    def test_pipeline_failures(self):
        all_files = AUDIO + [COVER, LYRICS, CONTRACT]
        cases = [
            ("no audio", release_fields(), [COVER], None, DRAFTS_ROUTE, 400, missing_files("audio")),
            ("count", release_fields(audioCount="2"), AUDIO[:1] + [COVER], None, DRAFTS_ROUTE, 400,
             audio_count_mismatch(2, ["夜路（伴奏）-林夜-01.wav"])),
            ("unconfirmed", release_fields(selectedArtists=""), AUDIO, None, DRAFTS_ROUTE, 400,
             artist_unconfirmed(ARTIST)),
            ("create refused", release_fields(), all_files,
             {"POST /legal/new-issue/create": {"refuse": {"code": 7, "message": "专辑名重复"}}},
             DRAFTS_ROUTE, 400, "专辑名重复"),
            ("create refused silently", release_fields(), all_files,
             {"POST /legal/new-issue/create": {"refuse": {"code": 7}}}, DRAFTS_ROUTE, 400, DRAFT_REFUSED),
            ("create html", release_fields(), all_files, {"POST /legal/new-issue/create": {"html": True}},
             CREATE_DRAFT, 200, NOT_JSON),
            ("update html 502", release_fields(), all_files,
             {"POST /legal/new-issue/update": {"html": True, "status": 502}},
             UPDATE_DRAFT, 502, NOT_JSON),
            ("read-back", release_fields(), all_files,
             {"POST /legal/new-issue/update": {"tamper": [["album.brand_id", "3624710"],
                                                          ["songList.0.pay_pattern", 1]]}},
             DRAFTS_ROUTE, 400, lambda a: readback_failed(a, pay_mode(1), label_id(3624710))),
            ("unlisted", release_fields(), all_files, {"POST /legal/new-issue/update": {"unlist": True}},
             DRAFTS_ROUTE, 400, not_listed),
        ]
        for name, fields, files, faults, interface, status, message in cases:
            with self.subTest(name):
                self.expect(fields, files, interface, status, message, faults)

    def test_a_lyric_file_over_the_cap_is_refused_before_any_upload(self):
        # In either mode: an audio file dropped into the lyric slot by mistake.
        oversized = ("lyrics", "误放的音频.wav", b"\x00" * (LYRIC_CAP + 1))
        for mode in ("txt-fill", ""):
            with self.subTest(lyricsMode=mode):
                self.expect(release_fields(lyricsMode=mode), AUDIO + [COVER, oversized, CONTRACT],
                            DRAFTS_ROUTE, 400, lyrics_too_large(oversized[1]))
                self.assertNotIn("GET /file/getCosToken", service_sequence(STACK.journal()))

    def test_missing_cover_after_the_audio_uploads(self):
        self.expect(release_fields(), AUDIO, DRAFTS_ROUTE, 400, missing_files("cover"))
        sequence = service_sequence(STACK.journal())
        self.assertEqual(sequence.count("POST /legal/upload/saveFile"), 3)
        self.assertNotIn("POST /legal/new-issue/create", sequence)

    def test_file_names_that_cannot_be_placed(self):
        for bad in ["..", "/", "a/.."]:
            with self.subTest(bad=bad):
                STACK.reset()
                code, _, body = post_draft(release_fields(audioCount="1"), [("audio", bad, wav("x")), COVER])
                self.assertEqual(code, 400)
                self.assertEqual(body["error"]["interface"], DRAFTS_ROUTE)
                self.assertNotIn("POST /legal/upload/saveFile", service_sequence(STACK.journal()))


class Refusals(DraftCase):
    def test_refused_while_reading(self):
        cases = [
            ({"Content-Type": "application/json"}, b'{"songName": "x"}', 415, NOT_MULTIPART),
            (None, multipart(release_fields(songName=""), AUDIO), 400, MISSING_SONG_OR_ARTIST),
            (None, multipart(release_fields(artist=None), AUDIO), 400, MISSING_SONG_OR_ARTIST),
        ]
        for headers, payload, status, message in cases:
            for request_id in (None, "never-stored"):
                with self.subTest(message=message, job=request_id):
                    if headers is None:
                        content_type, payload_bytes = payload
                        headers_now = {"Content-Type": content_type}
                    else:
                        headers_now, payload_bytes = headers, payload
                    path = "/drafts" + (f"?requestId={request_id}" if request_id else "")
                    code, _, body = STACK.request("POST", path, body=payload_bytes, headers=headers_now)
                    self.assertEqual((code, body), (status, {
                        "ok": False, "message": message,
                        "error": {"interface": DRAFTS_ROUTE, "httpStatus": status, "message": message}}))
        self.assertEqual(STACK.request("GET", "/draft-status?requestId=never-stored")[0], 404)
        self.assertEqual(STACK.journal(), [])

    def test_foreign_origin_is_refused_before_anything(self):
        code, headers, body = post_draft(release_fields(), AUDIO + [COVER], request_id="x1",
                                         headers={"Origin": "https://evil.example"})
        self.assertEqual(code, 403)
        self.assertEqual(body["error"]["interface"], DRAFTS_ROUTE)
        self.assertEqual(body["error"]["httpStatus"], 403)
        self.assertNotIn("Access-Control-Allow-Origin", dict(headers))
        self.assertEqual(STACK.request("GET", "/draft-status?requestId=x1")[0], 404)
        self.assertEqual(STACK.journal(), [])

    def test_draft_status_lookups(self):
        for target, want in [
                ("/draft-status", (400, {"ok": False, "message": MISSING_REQUEST_ID})),
                ("/draft-status?requestId=", (400, {"ok": False, "message": MISSING_REQUEST_ID})),
                ("/draft-status?requestId=nope", (404, {"ok": False, "message": EXPIRED}))]:
            with self.subTest(target=target):
                code, _, body = STACK.request("GET", target)
                self.assertEqual((code, body), want)

    def test_a_lyric_file_at_the_cap_fills_the_lyric(self):
        head = "夜路\n作词：林夜\n\n".encode()
        line = "第一行歌词\n".encode()
        text = head + line * ((LYRIC_CAP - len(head)) // len(line))
        text += b"x" * (LYRIC_CAP - len(text))
        self.assertEqual(len(text), LYRIC_CAP)
        code, _, body = post_draft(release_fields(audioCount="1"), AUDIO[:1] + [COVER, ("lyrics", "歌词.txt", text), CONTRACT])
        self.assertEqual(code, 200, body)
        song = body_of(STACK.journal(), "/legal/new-issue/update")[0]["songList"][0]
        self.assertEqual((song["lyric_head"], song["lyric"]), ("夜路\n作词：林夜", text[len(head):].decode()))

    def test_empty_audio_count_skips_the_comparison(self):
        code, _, body = post_draft(release_fields(audioCount="", lyricsMode=""), AUDIO[:2] + [COVER, CONTRACT])
        self.assertEqual(code, 200, body)
        update = body_of(STACK.journal(), "/legal/new-issue/update")[0]
        self.assertEqual(update["songList"][0]["lyric_head"], "")
        self.assertIsNone(update["songList"][0]["txt_file_id"])
        self.assertEqual(update["songList"][0]["origins"]["lyrics_right"], 0)


if __name__ == "__main__":
    unittest.main()
