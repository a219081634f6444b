"""The instrumental draft tool, run as a program against the stand-in.

Each run gets a fresh working folder, so the trace folder lands there. The
request body is compared byte for byte with the document that the tables
below describe, written as the tool must write it (pure ASCII, ", " and ": ").
"""

import json
import os
import pathlib
import subprocess
import time
import unittest

from expected import (ARGUMENT_NOT_JSON, ARGUMENT_NOT_OBJECT, NO_CSRF_TOKEN, NOT_JSON, REGISTERED_LINE, TRACE_SAVED_LINE,
                      USAGE, missing_material, registration_refused, trace_saved)
from harness import BIN_DIR, COOKIE, Stack

TOOL = BIN_DIR / "nadiro_create_instrumental_draft"
ARTIST = "测试艺人"
SINGER_ID = "12345678"
TITLE = "夜航"
BRAND = "Brevan"
RELEASE = f'[release]\nartist = "{ARTIST}"\nsinger_id = "{SINGER_ID}"\ntitle = "{TITLE}"\n'
TRACE_DIR = "logs/nadiro-draft-traces"
FIRST_ALBUM_ID = 510001

STACK = None


def setUpModule():
    global STACK
    STACK = Stack(extra_settings=RELEASE)


def tearDownModule():
    STACK.close()


# -- the request document, table by table

def singer_object():
    return {"singerName": ARTIST, "tmeSingerId": SINGER_ID, "page_q": "1", "page_wy": "1", "page_dy": "1",
            "page_qs": "1", "fans_q": "", "fans_kg": "", "fans_dy": ""}


def expected_document(files, now):
    date = now[:10]
    lyrics = files.get("lyrics")
    has_lyrics = lyrics not in (None, 0, "")  # False == 0 too
    contract = files["contract"]
    copyright_info = {
        "id_contract_files": contract if isinstance(contract, str) else str(contract),
        "file_complete": 1, "tape_right": 1, "lyrics_right": 1, "tune_right": 1, "performer_right": 1,
        "tape_right_rate": 100, "lyrics_right_rate": 100, "tune_right_rate": 100, "performer_right_rate": 100,
    }
    for k in (1, 2, 3):
        copyright_info.update({
            f"auth_form{k}": 3, f"copyright_start_time{k}": date, f"copyright_end_time{k}": "2027-12-31",
            f"auth_area{k}": 0, f"lyrics_rights_flag{k}": 1, f"auth_relationship{k}": 1,
            f"original_copyright_name{k}": BRAND,
        })
    for flag, prefix in (("is_wangyi", "wyy"), ("is_qishui", "qs"), ("is_douyin", "dy"), ("is_kuaishou", "ks")):
        copyright_info.update({flag: 1, f"{prefix}_auth_start_time": date,
                               f"{prefix}_auth_end_time": "2026-12-31 00:00:00"})
    song = {
        "baseInfo": {
            "subject_no": "QZMKTR", "apply_id": 0, "song_name": TITLE, "version": 1, "song_version": "氛围版",
            "song_language": "9", "song_issue": now, "song_online": now, "song_first_genre": "15",
            "song_second_genre": 1510, "pay_pattern": "1", "ad_flag": "2", "is_accom": 0,
            "singer_sources": [singer_object()],
        },
        "resourceInfo": {"need_fans": 0},
        "copyrightInfo": copyright_info,
        "materialInfo": {
            "lyricist": [ARTIST], "composer": [ARTIST], "planer": [BRAND],
            "id_file_11": files["audio"], "id_file_3": lyrics if has_lyrics else "",
        },
        "styleInfo": {
            "tag_language": [136], "tag_speed": None, "tag_strength": 0, "tag_role": 0, "tag_adapter": [0],
            "tag_style": [38], "tag_feeling": [2], "tag_theme": [0], "tag_scene": [0], "tag_vertical": [0],
        },
        "other": {
            "project": {}, "audio": {"id": files["audio"]}, "audio_accom": {}, "audio_accom_no": {},
            "lyric_file": {"id": lyrics, "name": "纯音乐歌词.txt"} if has_lyrics else {},
            "cover_source": {}, "contract_files": [{"id": contract}], "part_main_files": [], "ks_part_files": [],
            "is_new": 0, "id_copyright_file_1": {}, "id_copyright_file_2": {}, "id_copyright_file_3": {},
            "updated_at": "", "qy_url": "", "song_id": 0,
        },
        "approval": [],
        "ext": {"song_id": 0},
    }
    album = {
        "album_id": "0", "subject_no": "QZMKTR", "brand_id": "3624710", "brand_show_name": BRAND,
        "album_name": TITLE, "singer": ARTIST, "album_version": "", "album_type": "10", "album_area": "1",
        "language": "9", "issued_time": now, "online_time": now, "first_genre": "15", "second_genre": 1510,
        "cover_map_id": files["cover"], "cover": {"id": files["cover"]},
        "singer_info": [{"singer_id": SINGER_ID, "singer_name": ARTIST, "qq_music_homepage": "1",
                         "wangyi_homepage": "1", "douyin_homepage": "1", "qishui_homepage": "1"}],
        "singer_data": [singer_object()],
        "is_wangyi": 1, "is_douyin": 1, "is_kuaishou": 1,
    }
    return {"from": 0, "type": 1, "album": album, "songList": [song], "draft": 1}


# -- running the tool

class Run:
    def __init__(self, proc, cwd, started):
        self.proc = proc
        self.cwd = cwd
        self.started = started
        self.code = proc.returncode
        self.out = proc.stdout.decode("utf-8").splitlines()
        self.err = proc.stderr.decode("utf-8")

    @property
    def trace_dir(self):
        return self.cwd / TRACE_DIR

    def traces(self):
        return sorted(self.trace_dir.iterdir()) if self.trace_dir.exists() else []


_runs = 0


def run_tool(*args, cwd=None, settings=None, **env):
    """Runs the tool in a fresh working folder (or `cwd`); never shows the cookie."""
    global _runs
    _runs += 1
    if cwd is None:
        cwd = STACK.root / "runs" / str(_runs)
        cwd.mkdir(parents=True)
    if settings is not None:
        env["GADRI_NADIRO_SETTINGS"] = str(settings)
    started = time.time()
    proc = subprocess.run([str(TOOL), *args], cwd=cwd, env=STACK.env(**env), capture_output=True, timeout=120)
    run = Run(proc, cwd, started)
    assert COOKIE not in run.err and COOKIE not in "\n".join(run.out), "the cookie reached the output"
    return run


def album_posts():
    return [e for e in STACK.journal() if e["path"] == "/legal/albumsApi"]


def write_settings(name, extra):
    path = STACK.root / name
    path.write_text(STACK.settings_text(extra), encoding="utf-8")
    return path


class ToolCase(unittest.TestCase):
    def setUp(self):
        STACK.reset()

    def assert_created(self, run, files, reply=None):
        """One post with exactly the expected body, its trace file and the two last lines."""
        self.assertEqual(run.code, 0, run.err)
        self.assertEqual(run.err, "")
        posts = album_posts()
        self.assertEqual(len(posts), 1)
        body = posts[0]["body"]
        self.assertTrue(body.isascii())
        sent = json.loads(body)
        now = sent["album"]["issued_time"]
        self.assertRegex(now, r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$")
        self.assertLess(abs(time.mktime(time.strptime(now, "%Y-%m-%d %H:%M:%S")) - run.started), 60)
        self.assertEqual(body, json.dumps(expected_document(files, now)))

        if reply is None:
            reply = {"code": 0, "status": 0, "message": "保存成功", "data": {"album_id": FIRST_ALBUM_ID}}
        match = TRACE_SAVED_LINE.match(run.out[-2])
        self.assertIsNotNone(match, run.out)
        trace_path = run.cwd / match.group(1)
        self.assertEqual(run.traces(), [trace_path])
        trace = {"endpoint": "/legal/albumsApi", "request": sent, "response": {"http_status": 200, "body": reply}}
        self.assertEqual(trace_path.read_text(encoding="utf-8"), json.dumps(trace, ensure_ascii=False, indent=2))
        stamp = time.mktime(time.strptime(trace_path.name, "create-%Y%m%d-%H%M%S.json"))
        self.assertLess(abs(stamp - run.started), 60)

        final = {k: reply.get(k) for k in ("code", "message", "data")}
        self.assertEqual(run.out[-1], json.dumps(final, ensure_ascii=False))
        return sent

    def assert_stopped_before_trace(self, run, message):
        self.assertNotEqual(run.code, 0)
        self.assertIn(message, run.err)
        self.assertEqual(run.out, [])
        self.assertFalse((run.cwd / "logs").exists())
        self.assertEqual(album_posts(), [])


class ArgumentMode(ToolCase):
    def test_ids_with_and_without_lyrics(self):
        cases = [
            {"audio": 11, "cover": 12, "lyrics": 13, "contract": 14},
            {"audio": 11, "cover": 12, "contract": 14},
            # Ids given as text are sent as that text; unknown keys go nowhere.
            {"audio": "101", "cover": "102", "lyrics": "103", "contract": "104", "note": "x"},
            {"contract": 24, "cover": "22", "audio": 21},
        ]
        for files in cases:
            with self.subTest(files=files):
                STACK.reset()
                run = run_tool(json.dumps(files))
                self.assertEqual(len(run.out), 2)
                self.assert_created(run, files)
        self.assertFalse(any(e["path"] in ("/file/getCosToken", "/legal/upload/saveFile") or e["store"]
                             for e in STACK.journal()))

    def test_missing_lyric_ids_send_no_lyric_file(self):
        for lyrics in [None, 0, "", False]:
            with self.subTest(lyrics=lyrics):
                STACK.reset()
                run = run_tool(json.dumps({"audio": 1, "cover": 2, "lyrics": lyrics, "contract": 3}))
                sent = self.assert_created(run, {"audio": 1, "cover": 2, "contract": 3})
                self.assertEqual(sent["songList"][0]["other"]["lyric_file"], {})

    def test_skip_lyrics_follows_its_notion_of_true(self):
        true_values = [True, 1, -1, 0.5, "x", "false", "0", [0], {"a": 0}]
        false_values = [False, None, 0, 0.0, "", [], {}]
        for skip in true_values + false_values:
            with self.subTest(skip_lyrics=skip):
                STACK.reset()
                run = run_tool(json.dumps({"audio": 1, "cover": 2, "lyrics": 3, "contract": 4, "skip_lyrics": skip}))
                expected = {"audio": 1, "cover": 2, "contract": 4}
                if skip not in true_values:
                    expected["lyrics"] = 3
                self.assert_created(run, expected)
                self.assertNotIn("skip_lyrics", album_posts()[0]["body"])

    def test_ids_lacking_a_required_role_stop_before_the_trace_folder(self):
        full = {"audio": 1, "cover": 2, "lyrics": 3, "contract": 4}
        for role in ["audio", "cover", "contract"]:
            with self.subTest(lacking=role):
                files = {k: v for k, v in full.items() if k != role}
                self.assert_stopped_before_trace(run_tool(json.dumps(files)), role)
        # skip_lyrics takes the lyric id only, never another role.
        self.assert_stopped_before_trace(run_tool('{"cover": 2, "contract": 4, "skip_lyrics": true}'), "audio")

    def test_arguments_that_are_no_id_object_stop_before_the_trace_folder(self):
        cases = {
            "not JSON": ("nope", ARGUMENT_NOT_JSON),
            "empty": ("", ARGUMENT_NOT_JSON),
            "a list": ("[1, 2, 3]", ARGUMENT_NOT_OBJECT),
            "a null id": ('{"audio": null, "cover": 2, "contract": 4}', "audio"),
            "a fraction": ('{"audio": 1, "cover": 2, "contract": 4.5}', "contract"),
            "a list as lyric id": ('{"audio": 1, "cover": 2, "lyrics": [3], "contract": 4}', "lyrics"),
        }
        for name, (argument, message) in cases.items():
            with self.subTest(name):
                self.assert_stopped_before_trace(run_tool(argument), message)

    def test_a_trace_of_the_same_name_is_replaced(self):
        # Names carry the second: occupy the next few seconds' names in advance.
        cwd = STACK.root / "same-second"
        (cwd / TRACE_DIR).mkdir(parents=True)
        start = time.time()
        names = {time.strftime("create-%Y%m%d-%H%M%S.json", time.localtime(start + d)) for d in range(4)}
        for name in names:
            (cwd / TRACE_DIR / name).write_text("old")
        run = run_tool(json.dumps({"audio": 1, "cover": 2, "contract": 3}), cwd=cwd)
        self.assertEqual(run.code, 0, run.err)
        self.assertEqual({p.name for p in run.traces()}, names)
        written = [p for p in run.traces() if p.read_text(encoding="utf-8") != "old"]
        self.assertEqual(len(written), 1)
        self.assertEqual(run.out[0], trace_saved(f"{TRACE_DIR}/{written[0].name}"))
        self.assertEqual(json.loads(written[0].read_text(encoding="utf-8"))["endpoint"], "/legal/albumsApi")


class ServiceReplies(ToolCase):
    FILES = {"audio": 1, "cover": 2, "contract": 3}

    def test_a_refusal_is_traced_and_printed_and_ends_normally(self):
        STACK.faults({"POST /legal/albumsApi": {"refuse": {"code": 1001, "message": "专辑名称重复"}}})
        run = run_tool(json.dumps(self.FILES))
        self.assert_created(run, self.FILES,
                            reply={"code": 1001, "status": 1001, "data": None, "message": "专辑名称重复"})
        self.assertEqual(run.out[-1], '{"code": 1001, "message": "专辑名称重复", "data": null}')

    def test_a_reply_lacking_keys_prints_null_for_them(self):
        STACK.faults({"POST /legal/albumsApi": {"body": {"ok": 1}}})
        run = run_tool(json.dumps(self.FILES))
        self.assert_created(run, self.FILES, reply={"ok": 1})
        self.assertEqual(run.out[-1], '{"code": null, "message": null, "data": null}')

    def test_error_status_or_non_json_ends_the_run_without_a_trace_file(self):
        cases = {
            "status 500 with JSON": ({"status": 500}, "500"),
            "status 404 with JSON": ({"status": 404, "body": {"code": 404}}, "404"),
            "an HTML page": ({"html": True}, NOT_JSON),
        }
        for name, (fault, message) in cases.items():
            with self.subTest(name):
                STACK.reset()
                STACK.faults({"POST /legal/albumsApi": fault})
                run = run_tool(json.dumps(self.FILES))
                self.assertNotEqual(run.code, 0)
                self.assertIn(message, run.err)
                self.assertEqual(run.out, [])
                self.assertTrue(run.trace_dir.is_dir())
                self.assertEqual(run.traces(), [])
                self.assertEqual(len(album_posts()), 1)

    def test_no_session_no_run(self):
        STACK.cookie_file.write_text("sid=expired\n")
        try:
            run = run_tool(json.dumps(self.FILES))
        finally:
            STACK.cookie_file.write_text(COOKIE + "\n")
        self.assertNotEqual(run.code, 0)
        self.assertIn(NO_CSRF_TOKEN, run.err)
        self.assertNotIn("sid=expired", run.err)
        self.assertFalse((run.cwd / "logs").exists())
        self.assertEqual(album_posts(), [])


class BuiltInMode(ToolCase):
    NAMES = {"audio": f"{TITLE}（氛围版）.wav", "cover": "专辑封面.png", "lyrics": "纯音乐歌词.txt",
             "contract": f"{TITLE}-{ARTIST}.pdf"}

    def prepare(self, package, roles=("audio", "cover", "lyrics", "contract")):
        paths = {
            "audio": package / f"{ARTIST}-{TITLE}" / self.NAMES["audio"],
            "cover": package / self.NAMES["cover"],
            "lyrics": package / self.NAMES["lyrics"],
            "contract": package / self.NAMES["contract"],
        }
        paths["audio"].parent.mkdir(parents=True, exist_ok=True)
        for role in roles:
            paths[role].write_bytes(f"{role} bytes".encode() * 100)
        return paths

    def registered_names(self):
        names = []
        for e in STACK.journal():
            if e["path"] == "/legal/upload/saveFile":
                names.append(json.loads(e["body"])["name"])
        return names

    def assert_uploaded(self, run, roles):
        progress = [REGISTERED_LINE.match(line) for line in run.out[:len(roles)]]
        self.assertTrue(all(progress), run.out)
        self.assertEqual([m.group(1) for m in progress], list(roles))
        self.assertEqual(self.registered_names(), [self.NAMES[r] for r in roles])
        self.assertEqual(len([e for e in STACK.journal() if e["store"]]), len(roles))
        return {m.group(1): int(m.group(2)) for m in progress}

    def test_uploads_the_four_materials_from_the_default_folder_then_creates(self):
        self.prepare(STACK.home / "Desktop" / f"{ARTIST}-{TITLE}")
        # More than one argument: the arguments are ignored.
        for args in [(), ("ignored", '{"audio": 1}')]:
            with self.subTest(args=args):
                STACK.reset()
                run = run_tool(*args)
                self.assertEqual(len(run.out), 6, run.out)
                files = self.assert_uploaded(run, ["audio", "cover", "lyrics", "contract"])
                self.assertEqual(len(set(files.values())), 4)
                self.assert_created(run, files)

    def test_a_missing_material_ends_the_run_after_the_earlier_uploads(self):
        package = STACK.root / "package folder"
        self.prepare(package, roles=("audio", "cover", "lyrics"))
        settings = write_settings("settings-package.toml", RELEASE + f'package = "{package}"\n')
        run = run_tool(settings=settings)
        self.assertNotEqual(run.code, 0)
        self.assertEqual(len(run.out), 3)
        self.assert_uploaded(run, ["audio", "cover", "lyrics"])
        self.assertIn(missing_material(package / self.NAMES["contract"]), run.err)
        self.assertFalse((run.cwd / "logs").exists())
        self.assertEqual(album_posts(), [])

    def test_a_refused_registration_ends_the_run(self):
        self.prepare(STACK.home / "Desktop" / f"{ARTIST}-{TITLE}")
        STACK.faults({"POST /legal/upload/saveFile": {"after": 1, "refuse": {"code": 7, "message": "文件过大"}}})
        run = run_tool()
        self.assertNotEqual(run.code, 0)
        self.assertEqual(len(run.out), 1)
        self.assertRegex(run.out[0], REGISTERED_LINE)
        self.assertEqual(REGISTERED_LINE.match(run.out[0])[1], "audio")
        self.assertEqual(self.registered_names(), [self.NAMES["audio"], self.NAMES["cover"]])
        self.assertIn(registration_refused(self.NAMES["cover"], "文件过大"), run.err)
        self.assertFalse((run.cwd / "logs").exists())
        self.assertEqual(album_posts(), [])

    def test_a_folder_where_a_material_should_be_is_missing(self):
        package = STACK.root / "package with folder"
        self.prepare(package, roles=())
        (package / f"{ARTIST}-{TITLE}" / self.NAMES["audio"]).mkdir()
        settings = write_settings("settings-folder.toml", RELEASE + f'package = "{package}"\n')
        run = run_tool(settings=settings)
        self.assertNotEqual(run.code, 0)
        self.assertIn(missing_material(package / f"{ARTIST}-{TITLE}" / self.NAMES["audio"]), run.err)
        self.assertEqual(STACK.journal()[1:], [])  # the landing page only


class StartUp(unittest.TestCase):
    def test_help_needs_no_session(self):
        STACK.reset()
        run = run_tool("--help", NADIRO_COOKIE_FILE=str(STACK.root / "absent-cookie"))
        self.assertEqual(run.code, 0, run.err)
        text = "\n".join(run.out)
        self.assertIn(USAGE, text)
        folder = f"{ARTIST}-{TITLE}"
        self.assertIn(str(STACK.home / "Desktop" / folder / folder / f"{TITLE}（氛围版）.wav"), text)
        self.assertEqual(STACK.journal(), [])

    def test_without_a_release_table_it_refuses_naming_the_table(self):
        STACK.reset()
        settings = write_settings("no-release.toml", "")
        for args in [(), (json.dumps({"audio": 1, "cover": 2, "contract": 3}),)]:
            with self.subTest(args=args):
                run = run_tool(*args, settings=settings)
                self.assertEqual(run.code, 2)
                self.assertEqual(run.err.count("\n"), 1, run.err)
                for named in ["[release]", str(settings), "settings.example.toml"]:
                    self.assertIn(named, run.err)
                self.assertEqual(run.out, [])
                self.assertFalse((run.cwd / "logs").exists())
        self.assertEqual(STACK.journal(), [])  # not even the landing page
        run = run_tool("--help", settings=settings)
        self.assertEqual(run.code, 0, run.err)
        self.assertIn("[release]", "\n".join(run.out))

    def test_a_bad_release_profile_stops_at_start_naming_file_and_key(self):
        cases = [
            ("release.singer_id", 'singer_id = "1234567"\n'),
            ("release.package", 'package = "relative/folder"\n'),
            ("release.artist", 'artist = "a/b"\n'),
            ("release.title", 'title = ""\n'),
            ("release.brand", 'brand = "x"\n'),
            # A table without one of the three names no release.
            ("release.artist", 'singer_id = "12345678"\ntitle = "t"\n'),
            ("release.singer_id", 'artist = "a"\ntitle = "t"\n'),
            ("release.title", 'artist = "a"\nsinger_id = "12345678"\n'),
        ]
        for n, (key, line) in enumerate(cases):
            with self.subTest(key=key, line=line):
                settings = write_settings(f"bad-{n}.toml", "[release]\n" + line)
                run = run_tool("--help", settings=settings)
                self.assertEqual(run.code, 2)
                self.assertEqual(run.err.count("\n"), 1, run.err)
                self.assertIn(str(settings), run.err)
                self.assertIn(key, run.err)


if __name__ == "__main__":
    unittest.main()
