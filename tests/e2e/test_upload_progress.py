"""Upload progress against a stand-in store that takes bodies slowly.

The instrumental tool shows each upload's bytes on its error stream when that
stream is a terminal (here a pty), and its standard output stays as it is.
The draft pipeline tells its observer the stage and the bytes sent, as the
launcher's list hears them (through the test driver, which records them); the
requests it makes are the same with and without an observer.
"""

import json
import os
import pty
import re
import subprocess
import threading
import unittest

from expected import (CHECKING_LIST, CONNECTING, CREATING, READING_BACK, TRACE_SAVED_LINE, UPLOAD_PROGRESS_LINE,
                      WRITING_DETAILS, registered, uploading_audio, uploading_contract, uploading_cover)
from harness import BIN_DIR, COOKIE, Stack

TOOL = BIN_DIR / "nadiro_create_instrumental_draft"
DRIVER = BIN_DIR / "draft_driver"
ARTIST = "测试艺人"
TITLE = "夜航"
RELEASE = f'[release]\nartist = "{ARTIST}"\nsinger_id = "12345678"\ntitle = "{TITLE}"\n'
MiB = 1 << 20
AUDIO_BYTES = 12 * MiB
RATE = 3 * MiB  # bytes a second that the slowed store takes

STACK = None


def setUpModule():
    global STACK
    STACK = Stack(extra_settings=RELEASE)
    package = STACK.home / "Desktop" / f"{ARTIST}-{TITLE}"
    (package / f"{ARTIST}-{TITLE}").mkdir(parents=True)
    (package / f"{ARTIST}-{TITLE}" / f"{TITLE}（氛围版）.wav").write_bytes(b"RIFF" + os.urandom(AUDIO_BYTES - 4))
    (package / "专辑封面.png").write_bytes(b"\x89PNG" + b"p" * 5000)
    (package / "纯音乐歌词.txt").write_bytes("纯音乐，请欣赏".encode())
    (package / f"{TITLE}-{ARTIST}.pdf").write_bytes(b"%PDF-1.4\n" + b"c" * 3000)


def tearDownModule():
    STACK.close()


def slow_store():
    STACK.reset()
    STACK.faults({"PUT cos": {"rate": RATE, "times": 1}})


def run_tool_on_pty(cwd):
    """Runs the tool with its error stream on a terminal; returns (code, stdout, terminal text)."""
    master, slave = pty.openpty()
    proc = subprocess.Popen([str(TOOL)], cwd=cwd, env=STACK.env(), stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=slave)
    os.close(slave)
    seen = []

    def drain():
        while True:
            try:
                chunk = os.read(master, 4096)
            except OSError:  # the terminal's last user has gone
                return
            if not chunk:
                return
            seen.append(chunk)

    reader = threading.Thread(target=drain)
    reader.start()
    out, _ = proc.communicate(timeout=120)
    reader.join(timeout=30)
    os.close(master)
    return proc.returncode, out.decode("utf-8"), b"".join(seen).decode("utf-8")


class ToolProgress(unittest.TestCase):
    def test_a_slow_upload_shows_its_figures_advancing_on_the_terminal(self):
        slow_store()
        cwd = STACK.root / "pty-run"
        cwd.mkdir()
        code, out, terminal = run_tool_on_pty(cwd)
        self.assertEqual(code, 0, terminal)
        self.assertFalse(COOKIE in out + terminal, "the cookie reached the output")

        # Standard output holds exactly the tool's own lines.
        lines = out.splitlines()
        self.assertEqual(len(lines), 6, lines)
        self.assertEqual([re.sub(r"\d+", "N", line) for line in lines[:4]],
                         [registered(role, "N") for role in ("audio", "cover", "lyrics", "contract")])
        self.assertRegex(lines[4], TRACE_SAVED_LINE)
        self.assertEqual(json.loads(lines[5])["code"], 0)

        # The terminal: each upload's line rewritten in place, ended by a line break.
        states = [s for s in re.split(r"[\r\n]+", terminal) if s]
        parsed = [UPLOAD_PROGRESS_LINE.match(s) for s in states]
        self.assertTrue(all(parsed), states)
        audio = [(float(m.group(2)), float(m.group(3)), int(m.group(4))) for m in parsed if m.group(1) == "audio"]
        sent = [a[0] for a in audio]
        self.assertEqual(sent[0], 0.0)
        self.assertEqual(audio[-1], (12.0, 12.0, 100))
        self.assertEqual(sent, sorted(sent))
        between = {s for s in sent if 0 < s < 12.0}
        self.assertGreaterEqual(len(between), 3, audio)
        self.assertEqual([m.group(1) for m in parsed if m.group(4) == "100"],
                         ["audio", "cover", "lyrics", "contract"])
        self.assertEqual(terminal.count("\n"), 4)

    def test_no_terminal_no_progress(self):
        STACK.reset()
        cwd = STACK.root / "pipe-run"
        cwd.mkdir()
        proc = subprocess.run([str(TOOL)], cwd=cwd, env=STACK.env(), capture_output=True, timeout=120)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(proc.stderr, b"")
        self.assertEqual(len(proc.stdout.decode().splitlines()), 6)


SELECTED = json.dumps([{"requested_name": "林夜", "singer_id": "880001", "singer_name": "林夜",
                        "singer_pic": "https://img.example/880001.jpg"}], ensure_ascii=False)


class PipelineProgress(unittest.TestCase):
    def run_draft(self, observe):
        folder = STACK.home / "Desktop" / f"{ARTIST}-{TITLE}"
        request = {
            "op": "draft",
            "fields": {"songName": "夜路", "albumName": "", "artist": "林夜", "subtitle": "", "brand": "",
                       "lyricist": "林夜", "composer": "林夜", "issueRemark": "", "lyricsMode": "",
                       "selectedArtists": SELECTED, "audioCount": "2", "languages": "9"},
            "files": {"audio": [["夜路（Live）.wav", str(folder / f"{ARTIST}-{TITLE}" / f"{TITLE}（氛围版）.wav")],
                                ["晨光.wav", str(folder / "纯音乐歌词.txt")]],
                      "cover": [["封面.png", str(folder / "专辑封面.png")]],
                      "contract": [["合同.pdf", str(folder / f"{TITLE}-{ARTIST}.pdf")]]},
            "observe": observe,
        }
        proc = subprocess.run([str(DRIVER)], input=json.dumps(request).encode(), env=STACK.env(),
                              capture_output=True, timeout=120)
        reply = json.loads(proc.stdout)
        self.assertTrue(reply["ok"], reply)
        return reply

    def sequence(self):
        return [("PUT " + e["path"] if e["store"] else f"{e['method']} {e['path']}?{e['query']}")
                for e in STACK.journal()]

    def test_stages_and_bytes_reach_the_observer_and_nothing_else_changes(self):
        slow_store()
        reply = self.run_draft(observe=True)
        events = reply["events"]
        watched = self.sequence()
        self.assertEqual(events[0], {"started": "夜路"})
        self.assertEqual(events[-1], {"finished": True})
        progress = events[1:-1]
        stages = []
        for e in progress:
            if not stages or stages[-1] != e["stage"]:
                stages.append(e["stage"])
        self.assertEqual(stages, [CONNECTING, uploading_audio(1, 2, "夜路（Live）.wav"), uploading_audio(2, 2, "晨光.wav"),
                                  uploading_cover("封面.png"), uploading_contract("合同.pdf"), CREATING,
                                  WRITING_DETAILS, READING_BACK, CHECKING_LIST])
        total = AUDIO_BYTES + len("纯音乐，请欣赏".encode()) + 5004 + 3009
        self.assertEqual({e["total"] for e in progress}, {total})
        sent = [e["sent"] for e in progress]
        self.assertEqual(sent, sorted(sent))
        self.assertEqual(sent[-1], total)
        first_audio = [e["sent"] for e in progress if e["stage"] == uploading_audio(1, 2, "夜路（Live）.wav")]
        self.assertGreaterEqual(len({s for s in first_audio if 0 < s < AUDIO_BYTES}), 3, first_audio)

        # The same release without an observer asks the same things in the same order.
        STACK.reset()
        self.assertEqual(self.run_draft(observe=False)["events"], [])
        unwatched = self.sequence()
        strip = lambda seq: [re.sub(r"id=\d+|dir=[^&]*|/albums/material/[^ ]*", "", s) for s in seq]  # noqa: E731
        self.assertEqual(strip(watched), strip(unwatched))


if __name__ == "__main__":
    unittest.main()
