"""The connector as a real browser meets it: headless Chromium (Debian's
package), a web page on a loopback origin that the settings allow, the same
page on a foreign origin, and an unpacked login-sync extension with a fixed id.

The page does what the Gadri page does: a request that needs a preflight, the
health check, an artist search, and a release posted as FormData with files
that a user chose from disk, at once and as a job that it polls. A missing
browser fails this suite: it is installed by install-deps.sh.
"""

import base64
import hashlib
import http.server
import json
import pathlib
import subprocess
import threading
import unittest

from browser import Browser
from expected import COOKIE_STORED, health_reply
from harness import COOKIE, Stack, free_port

PAGE_PORT = free_port()
FOREIGN_PORT = free_port()
PAGE_ORIGIN = f"http://127.0.0.1:{PAGE_PORT}"
FOREIGN_ORIGIN = f"http://127.0.0.1:{FOREIGN_PORT}"
FOLDER = "Gadri素材/夜路"

PAGE = """<!doctype html>
<meta charset="utf-8">
<title>Gadri</title>
<input type="file" name="audio" multiple>
<input type="file" name="cover">
<input type="file" name="lyrics">
<input type="file" name="contract">
<script>
const CONNECTOR = new URLSearchParams(location.search).get("connector");
const FOLDER = "%s";

async function read(reply) {
  const text = await reply.text();
  return {status: reply.status, body: text ? JSON.parse(text) : null};
}

// A header of the page's own: the browser asks the connector first (preflight).
async function health() {
  return read(await fetch(CONNECTOR + "/health", {headers: {"X-Gadri-Page": "release-form"}}));
}

async function searchArtist(name) {
  return read(await fetch(CONNECTOR + "/artist-search?name=" + encodeURIComponent(name)));
}

// The release form: the text fields, then each chosen file under its folder path.
function releaseForm(fields) {
  const form = new FormData();
  for (const [name, value] of Object.entries(fields)) form.append(name, value);
  for (const input of document.querySelectorAll("input[type=file]"))
    for (const file of input.files) form.append(input.name, file, FOLDER + "/" + file.name);
  return form;
}

async function postAtOnce(fields) {
  return read(await fetch(CONNECTOR + "/drafts", {method: "POST", body: releaseForm(fields)}));
}

async function postAsJob(fields, id) {
  const started = await read(await fetch(CONNECTOR + "/drafts?requestId=" + encodeURIComponent(id),
                                         {method: "POST", body: releaseForm(fields)}));
  const seen = [];
  for (let i = 0; i < 1200; i++) {
    const poll = await read(await fetch(CONNECTOR + "/draft-status?requestId=" + encodeURIComponent(id)));
    seen.push(poll.body.status);
    if (poll.body.status !== "processing") return {started, last: poll, seen};
    await new Promise(done => setTimeout(done, 100));
  }
  return {started, seen};
}

// What a page of another site gets: a failed fetch, or an opaque reply.
async function tryRead(path, init) {
  try {
    const reply = await fetch(CONNECTOR + path, init);
    return {read: true, status: reply.status, body: await reply.text()};
  } catch (e) {
    return {read: false, error: e.name};
  }
}
async function opaque(path) {
  const reply = await fetch(CONNECTOR + path, {mode: "no-cors"});
  return {type: reply.type, status: reply.status, body: await reply.text()};
}
</script>
""" % FOLDER

BACKGROUND = """// Pushes a Nadiro cookie to the local connector, as the login-sync extension does.
self.pushCookie = async (port, cookie) => {
  const reply = await fetch(`http://127.0.0.1:${port}/auth/cookie`, {
    method: "POST", headers: {"Content-Type": "application/json"}, body: JSON.stringify({cookie})});
  return {status: reply.status, body: await reply.json()};
};
"""

ARTIST = "林夜"
SELECTED = json.dumps([{"requested_name": ARTIST, "singer_id": "880001", "singer_name": "林夜",
                        "singer_pic": "https://img.example/880001.jpg"}], ensure_ascii=False)
FIELDS = {"songName": "夜路", "albumName": "", "artist": ARTIST, "subtitle": "", "brand": "", "lyricist": ARTIST,
          "composer": ARTIST, "issueRemark": "首发", "lyricsMode": "txt-fill", "selectedArtists": SELECTED,
          "audioCount": "2", "languages": "9"}

STACK = None
PAGES = []
BROWSER = None
EXTENSION_ID = None
FILES = {}


def serve_page(port, root):
    handler = lambda *a, **k: QuietFiles(*a, directory=str(root), **k)  # noqa: E731
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    PAGES.append(server)


class QuietFiles(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def make_extension(root):
    """An unpacked MV3 extension whose id is fixed by the public key in its manifest."""
    der = subprocess.run("openssl genrsa 2048 2>/dev/null | openssl rsa -pubout -outform DER 2>/dev/null",
                         shell=True, check=True, capture_output=True).stdout
    ext_id = "".join(chr(ord("a") + int(c, 16)) for c in hashlib.sha256(der).hexdigest()[:32])
    root.mkdir()
    manifest = {"manifest_version": 3, "name": "Gadri login sync (test)", "version": "1.0",
                "key": base64.b64encode(der).decode(), "host_permissions": ["http://127.0.0.1/*"],
                "background": {"service_worker": "background.js"}}
    (root / "manifest.json").write_text(json.dumps(manifest))
    (root / "background.js").write_text(BACKGROUND)
    return ext_id


def setUpModule():
    global STACK, BROWSER, EXTENSION_ID
    # Only the page's own loopback origin may post drafts here.
    STACK = Stack(web_origins=[PAGE_ORIGIN])
    EXTENSION_ID = make_extension(STACK.root / "extension")
    STACK.settings.write_text(STACK.settings_text(f'allowed_extension_ids = ["{EXTENSION_ID}"]\n'))
    site = STACK.root / "site"
    site.mkdir()
    (site / "index.html").write_text(PAGE, encoding="utf-8")
    serve_page(PAGE_PORT, site)
    serve_page(FOREIGN_PORT, site)

    chosen = STACK.root / "chosen"
    chosen.mkdir()
    contents = {
        "audio": [("夜路（伴奏）-林夜-01.wav", b"RIFF" + bytes(range(256)) * 64 + b"\r\n"),
                  ("夜路（Live）.wav", b"RIFF" + b"\x00\xff" * 3000)],
        "cover": [("封面 图.png", b"\x89PNG\r\n\x1a\n" + b"p" * 500)],
        "lyrics": [("歌词.txt", "夜路\r\n作词：林夜\r\n\r\n第一行\r\n".encode("utf-8"))],
        "contract": [("合同.pdf", b"%PDF-1.4\n" + b"c" * 300)],
    }
    for role, files in contents.items():
        FILES[role] = []
        for name, data in files:
            path = chosen / name
            path.write_bytes(data)
            FILES[role].append(path)
    STACK.start_connector()
    BROWSER = Browser(extension_dir=STACK.root / "extension")


def tearDownModule():
    if BROWSER:
        BROWSER.close()
    for server in PAGES:
        server.shutdown()
        server.server_close()
    if STACK:
        STACK.close()


def page(origin):
    """A tab with the page loaded from `origin`, talking to the connector."""
    connector = f"http://127.0.0.1:{STACK.port}"
    return BROWSER.open_page(f"{origin}/index.html?connector={connector}")


def call(session, expression):
    return BROWSER.evaluate(session, expression)


class AllowedPage(unittest.TestCase):
    def setUp(self):
        STACK.reset()
        self.tab = page(PAGE_ORIGIN)
        for role, paths in FILES.items():
            BROWSER.set_files(self.tab, f"input[name={role}]", paths)

    def test_health_search_and_a_release_at_once_and_as_a_job(self):
        health = call(self.tab, "health()")
        self.assertEqual(health, {"status": 200, "body": health_reply(connected=True)})
        self.assertEqual(self.allowed_origin("/health"), PAGE_ORIGIN)
        # The page's own header made the browser ask first, and the answer let it through.
        preflight = BROWSER.wait_event(
            lambda e: e.get("sessionId") == self.tab and e["method"] == "Network.requestWillBeSent"
            and e["params"]["request"]["method"] == "OPTIONS")
        self.assertEqual(preflight["params"]["request"]["url"], f"http://127.0.0.1:{STACK.port}/health")

        search = call(self.tab, f"searchArtist({json.dumps(ARTIST)})")
        self.assertEqual(search["status"], 200)
        self.assertEqual(search["body"]["requestedName"], ARTIST)
        self.assertIn("880001", [str(c.get("singer_id")) for c in search["body"]["candidates"]])

        fields = json.dumps(FIELDS, ensure_ascii=False)
        at_once = call(self.tab, f"postAtOnce({fields})")
        self.assertEqual(at_once["status"], 200, at_once)
        self.assertEqual(at_once["body"]["ok"], True)
        first_album = at_once["body"]["albumId"]
        self.check_uploads()

        STACK.reset()
        job = call(self.tab, f"postAsJob({fields}, 'gadri-页面-1')")
        self.assertEqual(job["started"], {"status": 202, "body": {
            "ok": True, "status": "processing", "requestId": "gadri-页面-1"}})
        self.assertEqual(job["last"]["status"], 200)
        self.assertEqual(job["last"]["body"]["status"], "success", job["last"])
        self.assertEqual(job["last"]["body"]["ok"], True)
        self.assertNotEqual(job["last"]["body"]["albumId"], first_album)
        self.assertEqual(set(job["seen"][:-1]), {"processing"} if len(job["seen"]) > 1 else set())
        self.check_uploads()

    def allowed_origin(self, path):
        """Access-Control-Allow-Origin of the connector's reply to `path`, as the browser got it."""
        url = f"http://127.0.0.1:{STACK.port}{path}"
        reply = BROWSER.wait_event(
            lambda e: e.get("sessionId") == self.tab and e["method"] == "Network.responseReceived"
            and e["params"]["response"]["url"] == url)
        headers = {k.lower(): v for k, v in reply["params"]["response"]["headers"].items()}
        return headers.get("access-control-allow-origin")

    def check_uploads(self):
        """Every chosen file reached the store whole, registered under its own name."""
        records = [json.loads(e["body"]) for e in STACK.journal() if e["path"] == "/legal/upload/saveFile"]
        expected = [p for role in ("audio", "cover", "lyrics", "contract") for p in FILES[role]]
        self.assertEqual([r["name"] for r in records], [p.name for p in expected])
        for record, path in zip(records, expected):
            self.assertEqual((record["size"], record["md5"]),
                             (path.stat().st_size, hashlib.md5(path.read_bytes()).hexdigest()), path.name)


class ForeignPage(unittest.TestCase):
    def test_a_foreign_origin_is_refused_and_reads_nothing(self):
        STACK.reset()
        tab = page(FOREIGN_ORIGIN)
        for role, paths in FILES.items():
            BROWSER.set_files(tab, f"input[name={role}]", paths)
        for expression in ["tryRead('/health')", "tryRead('/artist-search?name=x')",
                           "tryRead('/draft-status?requestId=x')",
                           f"tryRead('/drafts', {{method: 'POST', body: releaseForm({json.dumps(FIELDS)})}})",
                           f"tryRead('/drafts?requestId=f1', {{method: 'POST', body: releaseForm({json.dumps(FIELDS)})}})"]:
            with self.subTest(expression=expression):
                self.assertEqual(call(tab, expression), {"read": False, "error": "TypeError"})
        # Without CORS the page gets an opaque reply: no status, no body.
        self.assertEqual(call(tab, "opaque('/health')"), {"type": "opaque", "status": 0, "body": ""})
        # The drafts were refused before anything was read or sent on.
        self.assertEqual([e["path"] for e in STACK.journal() if e["store"] or e["path"] in (
            "/file/getCosToken", "/legal/upload/saveFile", "/legal/new-issue/create")], [])
        status, _, body = STACK.request("GET", "/draft-status?requestId=f1")
        self.assertEqual(status, 404, body)


class LoginSyncExtension(unittest.TestCase):
    def test_a_pushed_cookie_is_used_by_the_next_health_check(self):
        STACK.reset()
        STACK.cookie_file.write_text("sid=stale; uid=1\n")
        tab = page(PAGE_ORIGIN)
        before = call(tab, "health()")
        self.assertEqual(before["status"], 503)
        self.assertEqual((before["body"]["ok"], before["body"]["nadiroConnected"]), (False, False))

        worker = BROWSER.attach_worker(f"chrome-extension://{EXTENSION_ID}/")
        pushed = call(worker, f"pushCookie({STACK.port}, {json.dumps(COOKIE)})")
        self.assertEqual(pushed, {"status": 200, "body": {"ok": True, "message": COOKIE_STORED}})
        # Compared without printing: a cookie never goes into a test log.
        self.assertTrue(STACK.cookie_file.read_text() == COOKIE, "the pushed cookie was not stored")

        STACK.reset()
        after = call(tab, "health()")
        self.assertEqual(after["body"], health_reply(connected=True))
        landing = [e for e in STACK.journal() if e["path"] == "/legal/index"]
        self.assertEqual(len(landing), 1)
        sent = dict((k.lower(), v) for k, v in landing[0]["headers"])["cookie"]
        self.assertTrue(sent == COOKIE, "the health check did not send the pushed cookie")


if __name__ == "__main__":
    unittest.main()
