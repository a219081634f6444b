"""Artist search through the connector; the template search and the read-back
validation through the test driver; all against the stand-in."""

import json
import subprocess
import unittest
import urllib.parse

from expected import (ARTIST_SEARCH_ROUTE, DRAFT_DETAIL, DRAFT_LIST, DRAFT_MISSING, MISSING_ARTIST_NAME, NO_CSRF_TOKEN, NO_SONGS,
                      NOT_JSON, UNKNOWN_ERROR, album_language, artist_search, detail_read_failed, failure_message,
                      label_id, planner, readback_failed, song_count, song_names)
from harness import BIN_DIR, COOKIE, Stack

STACK = None
CONFIGURED = ["236703", "236696", "236693", "236687", "236650", "236175"]
LIST_QUERY = "scene=manage&load=album&tab=apply&state=1&page=1&limit=100"
SIX_HEADERS = ["Cookie", "X-CSRF-TOKEN", "Accept", "Content-Type", "Referer", "User-Agent"]


def setUpModule():
    global STACK
    STACK = Stack()
    STACK.start_connector()


def tearDownModule():
    STACK.close()


def fresh():
    STACK.reset()
    STACK.cookie_file.write_text(COOKIE + "\n")


def seed(body):
    STACK.sim_call("POST", "/__sim/seed", body)


def service_calls():
    return [(e["path"], e["query"]) for e in STACK.journal() if e["path"] != "/legal/index"]


def detail_ids():
    return [urllib.parse.parse_qs(q)["id"][0] for p, q in service_calls() if p == "/legal/new-issue/detail"]


def driver(request):
    proc = subprocess.run([str(BIN_DIR / "draft_driver")], input=json.dumps(request), text=True,
                          capture_output=True, env=STACK.env(), timeout=120)
    return json.loads(proc.stdout)


def singer(name, singer_id, pic="", **rest):
    value = {"singer_name": name, "singer_id": singer_id, "singer_pic": pic}
    for key in ["qq_music_homepage", "wangyi_homepage", "douyin_homepage", "qishui_homepage", "kugou_homepage",
                "qq_music_fans", "kugou_fans", "douyin_fans"]:
        value[key] = rest.get(key)
    return value


class ArtistSearch(unittest.TestCase):
    def setUp(self):
        fresh()

    def search(self, query):
        status, _, body = STACK.request("GET", "/artist-search" + query)
        return status, body

    def test_without_a_name_nothing_is_asked(self):
        for query in ["", "?name", "?name=", "?other=x", "?name=%20%E3%80%80+", "?name=%20&name=X"]:
            with self.subTest(query=query):
                STACK.reset()
                self.assertEqual(self.search(query), (400, {"ok": False, "message": MISSING_ARTIST_NAME}))
                self.assertEqual(STACK.journal(), [])

    def test_seeded_namesakes_and_the_request(self):
        status, body = self.search("?name=&name=+%E6%9E%97%E5%A4%9C%E3%80%80&name=X")
        self.assertEqual(status, 200)
        self.assertEqual(list(body), ["ok", "requestedName", "candidates"])
        self.assertEqual(body["requestedName"], "林夜")
        self.assertEqual(body["candidates"], [
            singer("林夜", "880001", "https://img.example/880001.jpg",
                   qq_music_homepage="https://music.example/qq/880001", douyin_homepage="",
                   qq_music_fans=1200, kugou_fans=30, douyin_fans=0),
            singer("林夜", "880002", "https://img.example/880002.jpg", qq_music_fans=5)])
        journal = STACK.journal()
        self.assertEqual([e["path"] for e in journal], ["/legal/index", "/legal/new-issue/singer-query"])
        self.assertEqual(journal[1]["query"], "singerName=%E6%9E%97%E5%A4%9C&page=1&size=20")
        self.assertEqual([k for k, _ in journal[1]["headers"] if k in SIX_HEADERS], SIX_HEADERS)

    def test_records_of_every_shape(self):
        cases = [
            ("namesakes stay in the service's order",
             [{"singer_name": "A", "singer_id": 2}, {"singer_name": "A", "singer_id": 1}],
             [singer("A", "2"), singer("A", "1")]),
            ("records without an id are dropped; tmeSingerId alone serves",
             [{"singer_name": "A"}, {"singer_name": "A", "singer_id": 0, "tmeSingerId": 0},
              {"singer_name": "A", "singer_id": "", "tmeSingerId": ""}, {"singer_name": "A", "tmeSingerId": 123}],
             [singer("A", "123")]),
            ("camel-case record, name trimmed",
             [{"singerName": "\u3000A ", "tmeSingerId": "9", "singerPic": "p", "requested_name": "Z"}],
             [singer("A", "9", "p")]),
        ]
        for what, records, candidates in cases:
            with self.subTest(what):
                seed({"singers": records})
                self.assertEqual(self.search("?name=A"), (200, {"ok": True, "requestedName": "A",
                                                                "candidates": candidates}))

    def test_records_nested_in_data_data(self):
        _, plain = self.search("?name=%E6%9E%97%E5%A4%9C")
        STACK.faults({"GET /legal/new-issue/singer-query": {"nest": True}})
        self.assertEqual(self.search("?name=%E6%9E%97%E5%A4%9C"), (200, plain))
        self.assertEqual(len(plain["candidates"]), 2)

    def test_failures(self):
        op = "GET /legal/new-issue/singer-query"
        cases = [
            ("a refusal without records is an empty result", {op: {"refuse": {"code": 1, "message": "x"}}},
             200, {"ok": True, "requestedName": "X", "candidates": []}),
            ("HTML with 200 answers 200", {op: {"html": True}},
             200, {"ok": False, "message": failure_message(artist_search("X"), 200, NOT_JSON)}),
            ("HTML with 502 answers 502", {op: {"html": True, "status": 502}},
             502, {"ok": False, "message": failure_message(artist_search("X"), 502, NOT_JSON)}),
            ("a 204 without a body answers 502, keeping the service's status",
             {op: {"status": 204}},
             502, {"ok": False, "message": failure_message(artist_search("X"), 204, NOT_JSON)}),
            ("a 304 answers 502", {op: {"status": 304}},
             502, {"ok": False, "message": failure_message(artist_search("X"), 304, NOT_JSON)}),
            ("a data of another shape", {op: {"body": {"code": 0, "data": "x"}}}, 503, None),
            ("records that are not objects", {op: {"body": {"code": 0, "data": {"list": [1]}}}}, 503, None),
            ("a dropped connection", {op: {"drop": True}}, 503, None),
            ("no token on the landing page", {"GET /legal/index": {"html": True}}, 503,
             {"ok": False, "message": failure_message(ARTIST_SEARCH_ROUTE, 503, NO_CSRF_TOKEN)}),
        ]
        for what, faults, status, body in cases:
            with self.subTest(what):
                STACK.faults(faults)
                got_status, got = self.search("?name=X")
                self.assertEqual(got_status, status)
                if body is not None:
                    self.assertEqual(got, body)
                else:
                    self.assertEqual(list(got), ["ok", "message"])
                    self.assertTrue(got["message"].startswith(failure_message(ARTIST_SEARCH_ROUTE, 503, "")), got)

    def test_missing_cookie_file(self):
        STACK.cookie_file.unlink()
        status, body = self.search("?name=X")
        self.assertEqual(status, 503)
        self.assertEqual(list(body), ["ok", "message"])
        self.assertTrue(body["message"].startswith(failure_message(ARTIST_SEARCH_ROUTE, 503, "")))
        self.assertEqual(STACK.journal(), [])


class TemplateSearch(unittest.TestCase):
    def setUp(self):
        fresh()

    def test_configured_ids_first_until_one_serves(self):
        out = driver({"op": "template"})
        self.assertTrue(out["ok"], out)
        self.assertEqual(out["template"]["album"]["id"], 236693)
        self.assertEqual(len(out["template"]["songList"]), 3)
        self.assertNotIn("_meta", out["template"])
        calls = service_calls()
        self.assertEqual(calls[0], ("/legal/new-issue/list", LIST_QUERY))
        # 236703 is missing, 236696 has no songs, 236693 serves; nothing after it is read.
        self.assertEqual(calls[1:], [("/legal/new-issue/detail", f"id={i}&scene=all")
                                     for i in ["236703", "236696", "236693"]])

    def test_listed_ids_follow_and_each_id_is_read_once(self):
        seed({"drafts": {"236693": None}})
        rows = [{"id": "236696"}, {"id": 236703}, {"id": 0}, {"id": ""}, {"id": None}, {"name": "no id"},
                {"id": 236810}, {"id": "236810"}, {"id": "990001"}]
        STACK.faults({"GET /legal/new-issue/list": {"body": {"code": 1, "status": 1, "data": {"list": rows}}}})
        out = driver({"op": "template"})
        self.assertEqual(out["template"]["album"]["id"], 236810)
        self.assertEqual(detail_ids(), CONFIGURED + ["236810"])

    def test_the_stand_ins_own_list_after_the_configured_ids(self):
        seed({"drafts": {"236693": None}})
        out = driver({"op": "template"})
        self.assertEqual(out["template"]["album"]["id"], 236810)
        self.assertEqual(detail_ids(), CONFIGURED + ["236810"])

    def test_status_zero_with_another_code_passes(self):
        stored = driver({"op": "template"})["template"]
        STACK.reset()
        STACK.faults({"GET /legal/new-issue/detail": {"body": {"code": 1, "status": 0, "data": stored},
                                                      "times": 1}})
        out = driver({"op": "template"})
        self.assertEqual(out["template"], stored)
        self.assertEqual(detail_ids(), ["236703"])

    def test_no_candidate_gives_the_built_in_model(self):
        seed({"drafts": {"236693": None, "236810": None}})
        out = driver({"op": "template", "fields": {"songName": "夜路", "artist": "林夜", "audioCount": "1"},
                      "fileIds": {"audio": 21, "cover": 22}, "singer": {"singer_name": "林夜", "singer_id": "1"}})
        self.assertEqual(detail_ids(), CONFIGURED)  # the listed 236696 was read already
        song = out["payload"]["songList"][0]
        self.assertNotIn("id", song)
        self.assertEqual([song["origins"]["id"], song["recording"]["id"], song["lyrics"]["id"],
                          song["composing"]["id"], song["origins"]["issue_song_id"]],
                         [576060, 1729200, 1729201, 1729202, 20831124])
        self.assertEqual(out["template"]["songList"][0]["id"], 20831124)

    def test_a_stored_template_of_three_songs_gives_one(self):
        out = driver({"op": "template", "fields": {"songName": "夜路", "artist": "林夜"},
                      "fileIds": {"audio": 21, "cover": 22}, "singer": {"singer_name": "林夜", "singer_id": "1"}})
        payload = out["payload"]
        self.assertEqual(len(payload["songList"]), 1)
        self.assertEqual(payload["songList"][0]["name"], "夜路")
        for key in ["id", "cover", "brand", "subject", "user"]:
            self.assertNotIn(key, payload["album"])
        self.assertEqual(payload["songList"][0]["origins"]["id"], 23669306)
        self.assertEqual(list(payload)[-8:], ["last_approve", "from", "draft", "is_manager", "tag", "scene",
                                              "songs_del", "singer_sources"])

    def test_failures_end_the_search_at_once(self):
        cases = [
            ("the list is not JSON", {"GET /legal/new-issue/list": {"html": True}},
             {"connectorError": True, "interface": DRAFT_LIST, "httpStatus": 200,
              "message": NOT_JSON}, []),
            ("the second detail is not JSON", {"GET /legal/new-issue/detail": {"html": True, "status": 500,
                                                                              "after": 1}},
             {"connectorError": True, "interface": DRAFT_DETAIL, "httpStatus": 500,
              "message": NOT_JSON}, CONFIGURED[:2]),
            ("the second detail breaks off", {"GET /legal/new-issue/detail": {"drop": True, "after": 1}},
             {"connectorError": False}, CONFIGURED[:2]),
            ("a list of another shape", {"GET /legal/new-issue/list": {"body": {"code": 0, "data": {"list": "x"}}}},
             {"connectorError": False}, []),
            ("a detail whose data is no object",
             {"GET /legal/new-issue/detail": {"body": {"code": 0, "data": [1]}}},
             {"connectorError": False}, CONFIGURED[:1]),
        ]
        for what, faults, failure, read in cases:
            with self.subTest(what):
                fresh()
                STACK.faults(faults)
                out = driver({"op": "template"})
                self.assertFalse(out["ok"])
                self.assertEqual({k: out[k] for k in failure}, failure)
                # No further candidate is read. (The HTTP client itself may resend a
                # request once when a reused connection closes without a reply.)
                self.assertEqual(list(dict.fromkeys(detail_ids())), read)


ARTIST = "林夜"
AUDIO = [[31, "夜路（Live）-林夜-01.wav"], [32, "晨光.wav"]]
FIELDS = {"artist": ARTIST, "issueRemark": "备注", "brand": "北辰", "languages": "1"}


def stored_song(name, version):
    section = {"copyright_map_id": 14, "original_copyright_name": "北辰"}
    return {"name": name, "version_note": version, "pay_pattern": 3, "has_accom": 0, "contract_files_id": "14",
            "contract_complete": 0, "contract_remark": "备注", "planer": ["Quelmo"], "language": 1,
            "origins": {"lyrics_right": 2}, "recording": dict(section),
            "lyrics": dict(section, copyright_map_id=None), "composing": dict(section)}


def stored_draft():
    return {"album": {"album_type": "ep", "brand_id": 3624710, "brand_show_name": "北辰", "language": 1},
            "songList": [stored_song("夜路", "Live"), stored_song("晨光", "")], "groupList": []}


class Validation(unittest.TestCase):
    def setUp(self):
        fresh()

    def validate(self, album_id, **extra):
        return driver(dict({"op": "validate", "albumId": album_id, "audio": AUDIO, "fields": FIELDS,
                            "vocalLyrics": True}, **extra))

    def test_a_matching_draft_passes_with_one_request(self):
        for album_id in [990001, "990001"]:
            STACK.reset()
            seed({"drafts": {"990001": stored_draft()}})
            self.assertEqual(self.validate(album_id), {"ok": True})
            self.assertEqual(service_calls(), [("/legal/new-issue/detail", "id=990001&scene=all")])

    def test_every_difference_in_one_message(self):
        doc = stored_draft()
        doc["album"]["brand_id"] = "3624710"
        doc["songList"][1]["name"] = "别的"
        doc["songList"][0]["planer"] = []
        seed({"drafts": {"990001": doc}})
        out = self.validate(990001)
        self.assertEqual(out["message"], readback_failed(990001, planner("[]"), label_id(3624710),
                                                         song_names((2, "别的", "", "晨光", ""))))
        self.assertFalse(out["connectorError"])

    def test_an_empty_song_list_with_album_entries(self):
        doc = stored_draft()
        doc["songList"] = []
        doc["album"]["language"] = 9
        seed({"drafts": {"990001": doc}})
        self.assertEqual(self.validate(990001)["message"],
                         readback_failed(990001, song_count(0, 2), NO_SONGS, album_language(9, 1)))

    def test_the_read_itself_fails(self):
        op = "GET /legal/new-issue/detail"
        cases = [
            ("a missing draft", {}, detail_read_failed(DRAFT_MISSING, 424242), False),
            ("a refusal without message", {op: {"refuse": {"code": 3}}}, detail_read_failed(UNKNOWN_ERROR, 424242),
             False),
            ("not JSON", {op: {"html": True, "status": 502}}, NOT_JSON, True),
        ]
        for what, faults, message, connector_error in cases:
            with self.subTest(what):
                fresh()
                STACK.faults(faults)
                out = self.validate(424242)
                self.assertEqual((out["message"], out["connectorError"]), (message, connector_error))
        self.assertEqual(out["interface"], DRAFT_DETAIL)
        self.assertEqual(out["httpStatus"], 502)


if __name__ == "__main__":
    unittest.main()
