"""GET /health end to end: the connector executable against the stand-in."""

import os
import subprocess
import unittest

from expected import (COOKIE_REFUSED, HEALTH_LIST, HEALTH_ROUTE, LOGIN_LOST, NO_CSRF_TOKEN, NOT_JSON, failure_message,
                      health_reply, http_status_error, start_line, unreachable)
from harness import BIN_DIR, COOKIE, Stack

STACK = None
CONNECTED = health_reply(connected=True)


def setUpModule():
    global STACK
    STACK = Stack()
    STACK.start_connector()


def tearDownModule():
    STACK.close()


def failed(interface, status, message):
    return {"ok": False, "nadiroConnected": False,
            "message": failure_message(interface, status, message),
            "error": {"interface": interface, "httpStatus": status, "message": message}}


class Health(unittest.TestCase):
    def setUp(self):
        STACK.reset()
        STACK.cookie_file.write_text(COOKIE + "\n")

    def health(self):
        status, _, body = STACK.request("GET", "/health")
        return status, body

    def test_connected_and_the_requests_it_makes(self):
        self.assertEqual(self.health(), (200, CONNECTED))
        journal = STACK.journal()
        self.assertEqual([(e["method"], e["path"]) for e in journal],
                         [("GET", "/legal/index"), ("GET", "/legal/new-issue/list")])
        landing, listing = journal
        # Exactly the two named headers, in order, besides the client's own
        # host and encoding headers.
        names = [k for k, _ in landing["headers"]]
        self.assertEqual(sorted(names), ["Accept-Encoding", "Cookie", "Host", "User-Agent"])
        self.assertLess(names.index("Cookie"), names.index("User-Agent"))
        self.assertEqual(dict(landing["headers"])["Cookie"], COOKIE)  # no line break from the file
        self.assertEqual(dict(landing["headers"])["User-Agent"], "Mozilla/5.0")
        six = ["Cookie", "X-CSRF-TOKEN", "Accept", "Content-Type", "Referer", "User-Agent"]
        self.assertEqual([k for k, _ in listing["headers"] if k in six], six)
        self.assertEqual(sorted(k for k, _ in listing["headers"]), sorted(six + ["Accept-Encoding", "Host"]))
        values = dict(listing["headers"])
        self.assertEqual(values["Cookie"], COOKIE)  # the service's own Set-Cookie is not sent back
        self.assertEqual(values["Accept"], "application/json")
        self.assertEqual(values["Content-Type"], "application/json")
        self.assertEqual(values["Referer"], f"https://127.0.0.1:{STACK.sim_port}/vue/index.html#/albums/create")
        self.assertEqual(listing["query"], "scene=manage&load=album&tab=apply&state=1&page=1&limit=1")
        # The stand-in offers h2 as well; the connector keeps to HTTP/1.1.
        self.assertEqual([e["alpn"] for e in journal], ["http/1.1", "http/1.1"])

    def test_health_paths(self):
        for target in ["/health?x=1", "/health;x"]:
            status, _, body = STACK.request("GET", target)
            self.assertEqual((status, body), (200, CONNECTED), target)

    def test_list_replies_that_count_as_connected(self):
        for body in [{"code": 0, "status": 1}, {}, {"code": 1, "status": None}, {"code": False, "status": 2}]:
            with self.subTest(body=body):
                STACK.faults({"GET /legal/new-issue/list": {"body": body}})
                self.assertEqual(self.health(), (200, CONNECTED))

    def test_list_failures(self):
        cases = [
            ({"status": 401}, failed(HEALTH_LIST, 401, LOGIN_LOST)),
            ({"status": 500, "body": {"code": 0, "status": 0}}, failed(HEALTH_LIST, 500, LOGIN_LOST)),
            ({"html": True}, failed(HEALTH_LIST, 200, NOT_JSON)),
            ({"body": {"code": 403, "status": 1, "message": ""}}, failed(HEALTH_LIST, 401, COOKIE_REFUSED)),
            ({"body": {"code": 403, "status": 1}}, failed(HEALTH_LIST, 401, COOKIE_REFUSED)),
            ({"body": {"code": "0", "status": 1, "message": "会话过期"}}, failed(HEALTH_LIST, 401, "会话过期")),
            ({"body": [1, 2]}, None),
        ]
        for fault, expected in cases:
            with self.subTest(fault=fault):
                STACK.faults({"GET /legal/new-issue/list": fault})
                status, body = self.health()
                self.assertEqual(status, 503)
                if expected is None:
                    self.assertEqual(body["error"]["interface"], HEALTH_ROUTE)
                    self.assertEqual(body["error"]["httpStatus"], 503)
                else:
                    self.assertEqual(body, expected)

    def test_session_failures_take_the_route_defaults(self):
        landing = f"https://127.0.0.1:{STACK.sim_port}/legal/index"
        cases = [
            ({"GET /legal/index": {"status": 403, "body": {}}}, http_status_error(403, "Forbidden", landing)),
            ({"GET /legal/index": {"status": 502, "body": {}}}, http_status_error(502, "Bad Gateway", landing)),
            ({"GET /legal/index": {"html": True}}, NO_CSRF_TOKEN),
            ({"GET /legal/index": {"drop": True}}, unreachable(landing)),
        ]
        for faults, text in cases:
            with self.subTest(faults=faults):
                STACK.faults(faults)
                status, body = self.health()
                self.assertEqual(status, 503)
                self.assertEqual(body["error"]["interface"], HEALTH_ROUTE)
                self.assertEqual(body["error"]["httpStatus"], 503)
                self.assertIn(text, body["error"]["message"])
                self.assertTrue(body["message"].startswith(failure_message(HEALTH_ROUTE, 503, "")))
                self.assertNotIn("demo-session", str(body))

    def test_redirected_landing_page_gives_its_token(self):
        STACK.faults({"GET /legal/index": {"redirect": "/legal/index?after=login", "times": 1}})
        self.assertEqual(self.health(), (200, CONNECTED))
        self.assertEqual([e["query"] for e in STACK.journal()[:2]], ["", "after=login"])

    def test_landing_page_is_read_in_its_declared_charset(self):
        cases = [
            ("UTF-16 page", {"charset": "utf-16le"}),
            ("GB 18030 page with a token outside ASCII", {"charset": "gb18030", "token_suffix": "é"}),
            ("ISO-8859-1 page with a token outside ASCII", {"charset": "iso-8859-1", "token_suffix": "é"}),
        ]
        for what, fault in cases:
            with self.subTest(what):
                STACK.faults({"GET /legal/index": fault})
                self.assertEqual(self.health(), (200, CONNECTED))
                token = dict(STACK.journal()[-1]["headers"])["X-CSRF-TOKEN"]
                self.assertTrue(token.endswith(fault.get("token_suffix", "")), token)

    def test_missing_cookie_file_fails_before_sending(self):
        STACK.cookie_file.unlink()
        status, body = self.health()
        self.assertEqual(status, 503)
        self.assertEqual(body["error"]["interface"], HEALTH_ROUTE)
        self.assertEqual(body["error"]["httpStatus"], 503)
        self.assertIn("No such file or directory", body["error"]["message"])
        self.assertEqual(STACK.journal(), [])

    def test_cookie_that_cannot_travel_as_a_header_is_never_sent(self):
        for raw in ["sid=张三".encode(), b"sid=\xff\xfe", b"sid=a\rX-Injected: 1", b"sid=a\x00b", b"a=1\nb=2"]:
            with self.subTest(raw=raw):
                STACK.cookie_file.write_bytes(raw)
                status, body = self.health()
                self.assertEqual(status, 503)
                self.assertEqual(body["error"]["interface"], HEALTH_ROUTE)
                self.assertEqual(STACK.journal(), [])
                self.assertNotIn("sid=", body["message"])

    def test_empty_cookie_is_sent_and_refused_by_the_service(self):
        STACK.cookie_file.write_text("")
        status, body = self.health()
        self.assertEqual(status, 503)
        self.assertEqual(body["error"]["message"], NO_CSRF_TOKEN)


class Startup(unittest.TestCase):
    def run_with_settings(self, text):
        path = STACK.root / "bad-settings.toml"
        path.write_text(text)
        env = STACK.env(GADRI_NADIRO_SETTINGS=str(path))
        proc = subprocess.run([str(BIN_DIR / "nadiro_connector_server")], env=env, capture_output=True,
                              text=True, timeout=20)
        return proc, str(path)

    def test_bad_settings_stop_the_program_with_one_line(self):
        for text, key in [('nosuch = 1\n', "nosuch"), ('listen_port = "x"\n', "listen_port"),
                          ('[release]\ntitle = 3\n', "release.title"), ('base_url = [\n', None)]:
            with self.subTest(text=text):
                proc, path = self.run_with_settings(text)
                self.assertNotEqual(proc.returncode, 0)
                self.assertEqual(proc.stdout, "")
                lines = proc.stderr.strip().splitlines()
                self.assertEqual(len(lines), 1, proc.stderr)
                self.assertIn(path, lines[0])
                if key:
                    self.assertIn(f"'{key}'", lines[0])

    def test_address_in_use_ends_the_process_after_the_line(self):
        proc = subprocess.run([str(BIN_DIR / "nadiro_connector_server")], env=STACK.env(), capture_output=True,
                              text=True, timeout=20)
        self.assertNotEqual(proc.returncode, 0)
        self.assertTrue(proc.stdout.startswith(start_line(STACK.port)), proc.stdout)


if __name__ == "__main__":
    unittest.main()
