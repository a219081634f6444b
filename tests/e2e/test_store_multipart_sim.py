"""The stand-in object store's multipart upload, its faults per part and its
bandwidth limit, driven with signed requests made here (the store's signing
rules, written out again), so that the client tests can trust the double."""

import hashlib
import hmac
import http.client
import json
import re
import ssl
import time
import unittest
from urllib.parse import quote

from harness import COOKIE, STORAGE_ACCOUNT_ID, Stack

STACK = None
MiB = 1 << 20
BUCKET = f"legal-{STORAGE_ACCOUNT_ID}"


def setUpModule():
    global STACK
    STACK = Stack()


def tearDownModule():
    STACK.close()


def cos_quote(text):
    return quote(text, safe="-_.~")


def canonical(pairs):
    return "&".join(f"{k}={v}" for k, v in sorted((cos_quote(k.lower()), cos_quote(v)) for k, v in pairs))


def names(pairs):
    return ";".join(sorted(cos_quote(k.lower()) for k, _ in pairs))


def xml_code(body):
    m = re.search(rb"<Code>([^<]*)</Code>", body)
    return m.group(1).decode() if m else None


def xml_field(body, name):
    return re.search(rf"<{name}>([^<]*)</{name}>".encode(), body).group(1).decode()


class Store:
    """Signed requests to the stand-in's store under one set of credentials.
    Nothing here prints a credential: failures name statuses and codes only."""

    def __init__(self):
        self.ctx = ssl.create_default_context(cafile=str(STACK.ca))
        conn = self.connect()
        conn.request("GET", "/legal/index", headers={"Cookie": COOKIE})
        csrf = re.search(r'content="([^"]+)"', conn.getresponse().read().decode()).group(1)
        self.day = time.strftime("%Y-%m-%d")
        conn.request("GET", f"/file/getCosToken?dir=albums/material/{self.day}/x&type=material",
                     headers={"Cookie": COOKIE, "X-CSRF-TOKEN": csrf})
        self.creds = json.loads(conn.getresponse().read())["data"]["credentials"]
        conn.close()
        self.host = f"{BUCKET}.cos.ap-shanghai.localhost:{STACK.sim_port}"

    def connect(self):
        return http.client.HTTPSConnection("127.0.0.1", STACK.sim_port, context=self.ctx, timeout=30)

    def key(self, name):
        return f"albums/material/{self.day}/x/{name}"

    def call(self, method, key, params=(), body=b"", unsigned=(), conn=None, headers=()):
        """One request; returns (status, headers, body). `unsigned` names
        parameters left out of the signature."""
        params = list(params)
        headers = [("host", self.host), ("content-length", str(len(body))),
                   ("x-cos-security-token", self.creds["sessionToken"]), *headers]
        signed_params = [(k, v) for k, v in params if k not in unsigned]
        now = int(time.time())
        key_time = f"{now - 60};{now + 600}"
        http_string = f"{method.lower()}\n/{key}\n{canonical(signed_params)}\n{canonical(headers)}\n"
        to_sign = f"sha1\n{key_time}\n{hashlib.sha1(http_string.encode()).hexdigest()}\n"
        sign_key = hmac.new(self.creds["tmpSecretKey"].encode(), key_time.encode(), hashlib.sha1).hexdigest()
        signature = hmac.new(sign_key.encode(), to_sign.encode(), hashlib.sha1).hexdigest()
        auth = (f"q-sign-algorithm=sha1&q-ak={self.creds['tmpSecretId']}&q-sign-time={key_time}"
                f"&q-key-time={key_time}&q-header-list={names(headers)}"
                f"&q-url-param-list={names(signed_params)}&q-signature={signature}")
        query = "&".join(k if v == "" else f"{k}={cos_quote(v)}" for k, v in params)
        own = conn is None
        conn = conn or self.connect()
        try:
            conn.request(method, f"/{key}" + (f"?{query}" if query else ""), body=body,
                         headers=dict(headers + [("authorization", auth)]))
            reply = conn.getresponse()
            return reply.status, dict(reply.getheaders()), reply.read()
        finally:
            if own:
                conn.close()

    def initiate(self, key, content_type="audio/x-wav"):
        status, _, body = self.call("POST", key, [("uploads", "")], headers=[("content-type", content_type)])
        assert status == 200, status
        return xml_field(body, "UploadId")

    def part(self, key, upload_id, number, data, conn=None, **kw):
        return self.call("PUT", key, [("partNumber", str(number)), ("uploadId", upload_id)], data, conn=conn, **kw)

    def complete(self, key, upload_id, listed):
        return self.call("POST", key, [("uploadId", upload_id)], part_list(listed))


def part_list(listed):
    """The body of a completion: [(part number, ETag)] as the store's XML."""
    return ("<CompleteMultipartUpload>" + "".join(
        f"<Part><PartNumber>{n}</PartNumber><ETag>{tag}</ETag></Part>" for n, tag in listed)
        + "</CompleteMultipartUpload>").encode()


def etag(data):
    return f'"{hashlib.md5(data).hexdigest()}"'


def etags(data):
    return [(n, etag(d)) for n, d in enumerate(data, 1)]


def part_files():
    return sorted(p.name for p in (STACK.state / "parts").iterdir())


class MultipartCase(unittest.TestCase):
    def setUp(self):
        self.reset()

    def reset(self):
        """A clean stand-in, and credentials from it (a reset forgets the earlier ones)."""
        STACK.reset()
        self.store = Store()
        self.key = self.store.key("song.wav")
        # Distinct bytes in every part, so that a part out of place shows.
        self.data = [bytes([i]) * MiB + b"head%d" % i for i in (1, 2)] + [b"tail"]

    def upload_parts(self, upload_id, data=None):
        for number, piece in enumerate(data or self.data, 1):
            status, headers, _ = self.store.part(self.key, upload_id, number, piece)
            self.assertEqual((status, headers.get("ETag")), (200, etag(piece)))


class Completion(MultipartCase):
    def test_joined_parts_become_the_object(self):
        upload_id = self.store.initiate(self.key)
        # Out of order, and part 2 sent twice: the later one counts.
        self.store.part(self.key, upload_id, 2, b"replaced")
        for number in (3, 1, 2):
            status, headers, _ = self.store.part(self.key, upload_id, number, self.data[number - 1])
            self.assertEqual((status, headers.get("ETag")), (200, etag(self.data[number - 1])))

        status, _, body = self.store.call("GET", self.key, [("uploadId", upload_id)])
        self.assertEqual(status, 200)
        listed = re.findall(rb"<Part><PartNumber>(\d+)</PartNumber><LastModified>[^<]+</LastModified>"
                            rb"<ETag>([^<]+)</ETag><Size>(\d+)</Size></Part>", body)
        self.assertEqual(listed, [(b"%d" % n, etag(d).encode(), b"%d" % len(d)) for n, d in enumerate(self.data, 1)])

        status, _, body = self.store.complete(self.key, upload_id, etags(self.data))
        self.assertEqual(status, 200)
        whole = b"".join(self.data)
        of_parts = hashlib.md5(b"".join(hashlib.md5(d).digest() for d in self.data)).hexdigest()
        self.assertEqual(xml_field(body, "ETag"), f'"{of_parts}-3"')
        self.assertEqual(xml_field(body, "Key"), self.key)
        self.assertEqual(xml_field(body, "Location"), f"{self.store.host}/{self.key}")

        state = STACK.sim_state()
        record = state["objects"][f"{BUCKET}/{self.key}"]
        self.assertEqual({k: record[k] for k in ("host", "size", "md5", "content_type", "parts")},
                         {"host": self.store.host, "size": len(whole), "md5": hashlib.md5(whole).hexdigest(),
                          "content_type": "audio/x-wav", "parts": 3})
        self.assertEqual((STACK.state / "objects" / record["file"]).read_bytes(), whole)
        self.assertEqual((state["multipart"], part_files()), ({}, []))
        # Every body byte counted: four parts and the part list.
        self.assertEqual(state["store_bytes_received"],
                         len(b"replaced") + len(whole) + len(part_list(etags(self.data))))

    def test_a_listed_prefix_of_the_stored_parts_becomes_the_object(self):
        # Parts 1 to 3 stored and hashed as they came; only 1 and 2 listed.
        upload_id = self.store.initiate(self.key)
        self.upload_parts(upload_id)
        time.sleep(0.5)
        status, _, _ = self.store.complete(self.key, upload_id, etags(self.data[:2]))
        self.assertEqual(status, 200)
        joined = b"".join(self.data[:2])
        record = STACK.sim_state()["objects"][f"{BUCKET}/{self.key}"]
        self.assertEqual((record["size"], record["md5"], record["parts"]),
                         (len(joined), hashlib.md5(joined).hexdigest(), 2))
        self.assertEqual((STACK.state / "objects" / record["file"]).read_bytes(), joined)

    def test_bad_part_lists_are_refused_and_the_upload_stays(self):
        upload_id = self.store.initiate(self.key)
        self.upload_parts(upload_id)
        tags = [etag(d) for d in self.data]
        cases = [
            ("wrong etag", [(1, tags[0]), (2, etag(b"other")), (3, tags[2])], 400, "InvalidPart"),
            ("unknown part", [(1, tags[0]), (2, tags[1]), (3, tags[2]), (4, tags[2])], 400, "InvalidPart"),
            ("a gap", [(1, tags[0]), (3, tags[2])], 400, "InvalidPart"),
            ("descending", [(2, tags[1]), (1, tags[0]), (3, tags[2])], 400, "InvalidPartOrder"),
            ("repeated", [(1, tags[0]), (1, tags[0]), (2, tags[1])], 400, "InvalidPartOrder"),
            ("no parts", [], 400, "MalformedXML"),
        ]
        for name, listed, status, code in cases:
            with self.subTest(name):
                got, _, body = self.store.complete(self.key, upload_id, listed)
                self.assertEqual((got, xml_code(body)), (status, code))
        for name, body in [("not xml", b"<CompleteMultipartUpload><Part>"),
                           ("other root", b"<Parts><Part><PartNumber>1</PartNumber><ETag>x</ETag></Part></Parts>"),
                           ("no number", b"<CompleteMultipartUpload><Part><ETag>x</ETag></Part>"
                                         b"</CompleteMultipartUpload>")]:
            with self.subTest(name):
                got, _, reply = self.store.call("POST", self.key, [("uploadId", upload_id)], body)
                self.assertEqual((got, xml_code(reply)), (400, "MalformedXML"))
        self.assertEqual(STACK.sim_state()["objects"], {})
        self.assertEqual(len(part_files()), 3)
        status, _, _ = self.store.complete(self.key, upload_id, etags(self.data))
        self.assertEqual(status, 200)

    def test_every_part_but_the_last_holds_a_mebibyte(self):
        upload_id = self.store.initiate(self.key)
        small = [b"a" * (MiB - 1), b"b" * MiB]
        self.upload_parts(upload_id, small)
        status, _, body = self.store.complete(self.key, upload_id, etags(small))
        self.assertEqual((status, xml_code(body)), (400, "EntityTooSmall"))
        # The last part alone may be small, and so may an object of one part.
        for data in ([b"a" * MiB, b"b"], [b"c"]):
            with self.subTest(sizes=[len(d) for d in data]):
                upload_id = self.store.initiate(self.key)
                self.upload_parts(upload_id, data)
                status, _, _ = self.store.complete(self.key, upload_id, etags(data))
                self.assertEqual(status, 200)

    def test_abort_forgets_the_upload_and_its_part_files(self):
        upload_id = self.store.initiate(self.key)
        self.upload_parts(upload_id)
        self.assertEqual(len(part_files()), 3)
        status, _, body = self.store.call("DELETE", self.key, [("uploadId", upload_id)])
        self.assertEqual((status, body), (204, b""))
        self.assertEqual((STACK.sim_state()["multipart"], part_files()), ({}, []))
        status, _, body = self.store.call("DELETE", self.key, [("uploadId", upload_id)])
        self.assertEqual((status, xml_code(body)), (404, "NoSuchUpload"))

    def test_reset_removes_open_uploads_and_only_the_stores_own_part_files(self):
        upload_id = self.store.initiate(self.key)
        self.upload_parts(upload_id)
        planted = STACK.state / "parts" / "not-a-part"
        planted.write_text("kept")
        STACK.reset()
        self.assertEqual((STACK.sim_state()["multipart"], part_files()), ({}, ["not-a-part"]))
        planted.unlink()


class Refusals(MultipartCase):
    def test_requests_that_name_no_upload_or_a_bad_part_or_skip_the_signature(self):
        upload_id = self.store.initiate(self.key)
        other_key = self.store.key("other.wav")
        part = lambda n, u=upload_id: [("partNumber", str(n)), ("uploadId", u)]  # noqa: E731
        cases = [
            ("unknown upload: part", "PUT", self.key, part(1, "0" * 40), (), 404, "NoSuchUpload"),
            ("unknown upload: complete", "POST", self.key, [("uploadId", "0" * 40)], (), 404, "NoSuchUpload"),
            ("unknown upload: list", "GET", self.key, [("uploadId", "0" * 40)], (), 404, "NoSuchUpload"),
            ("unknown upload: abort", "DELETE", self.key, [("uploadId", "0" * 40)], (), 404, "NoSuchUpload"),
            ("upload of another key", "PUT", other_key, part(1), (), 404, "NoSuchUpload"),
            ("part 0", "PUT", self.key, part(0), (), 400, "InvalidArgument"),
            ("part 10001", "PUT", self.key, part(10001), (), 400, "InvalidArgument"),
            ("part x", "PUT", self.key, part("x"), (), 400, "InvalidArgument"),
            ("unsigned uploadId", "PUT", self.key, part(1), ("uploadId",), 403, "SignatureDoesNotMatch"),
            ("unsigned partNumber", "PUT", self.key, part(1), ("partNumber",), 403, "SignatureDoesNotMatch"),
            ("unsigned uploads", "POST", self.key, [("uploads", "")], ("uploads",), 403, "SignatureDoesNotMatch"),
            ("unsigned uploadId on abort", "DELETE", self.key, [("uploadId", upload_id)], ("uploadId",), 403,
             "SignatureDoesNotMatch"),
            ("outside the grant", "POST", "albums/other/a.wav", [("uploads", "")], (), 403, "AccessDenied"),
            ("no such operation", "GET", self.key, [], (), 405, "MethodNotAllowed"),
        ]
        for name, method, key, params, unsigned, status, code in cases:
            with self.subTest(name):
                got, _, body = self.store.call(method, key, params, b"x" * 10 if method == "PUT" else b"",
                                               unsigned=unsigned)
                self.assertEqual((got, xml_code(body)), (status, code))
        self.assertEqual(STACK.sim_state()["multipart"][upload_id]["parts"], {})


class Faults(MultipartCase):
    def assert_cut(self, send):
        """The request ends with the connection closed and no reply; a time-out is a failure."""
        try:
            send()
        except TimeoutError:
            self.fail("the store neither replied nor closed the connection")
        except OSError:
            return
        self.fail("the store replied")

    def test_each_operation_meets_its_own_status_fault_in_the_stores_error_form(self):
        ops = {"POST cos initiate": ("POST", lambda u: [("uploads", "")]),
               "PUT cos part": ("PUT", lambda u: [("partNumber", "1"), ("uploadId", u)]),
               "POST cos complete": ("POST", lambda u: [("uploadId", u)]),
               "GET cos parts": ("GET", lambda u: [("uploadId", u)]),
               "DELETE cos abort": ("DELETE", lambda u: [("uploadId", u)]),
               "PUT cos": ("PUT", lambda u: [])}
        statuses = [({"status": 503}, 503, "ServiceUnavailable"), ({"status": 500}, 500, "InternalError"),
                    ({"status": 429}, 429, "SlowDown"), ({"status": 503, "code": "SlowDown"}, 503, "SlowDown")]
        for op, (method, params) in ops.items():
            for fault, status, code in statuses:
                if op == "PUT cos" and "code" not in fault:
                    continue  # the single PUT keeps the service's JSON body unless a code is named
                with self.subTest(op=op, fault=fault):
                    self.reset()
                    upload_id = self.store.initiate(self.key)
                    STACK.faults({name: {"status": 418} for name in ops if name != op} | {op: fault})
                    got, headers, body = self.store.call(method, self.key, params(upload_id), b"x" * 100)
                    self.assertEqual((got, headers.get("Content-Type"), xml_code(body)),
                                     (status, "application/xml", code))

    def test_part_faults_meet_only_the_part_they_name_once_per_upload(self):
        cases = [({"status": 503}, 503), ({"cut_after": 1000}, None)]
        for fault, status in cases:
            with self.subTest(fault=fault):
                self.reset()
                STACK.faults({"PUT cos part": dict(fault, part=2, once_per_upload=True)})
                sent, cut = 0, 0
                for name in ("a.wav", "b.wav"):
                    key = self.store.key(name)
                    upload_id = self.store.initiate(key)
                    for number, data in enumerate(self.data, 1):
                        if number == 2:
                            # The first try of part 2 meets the fault, the retry goes through.
                            if status:
                                got, _, body = self.store.part(key, upload_id, 2, data)
                                self.assertEqual((got, xml_code(body)), (status, "ServiceUnavailable"))
                                sent += len(data)
                            else:
                                self.assert_cut(lambda: self.store.part(key, upload_id, 2, data))
                                cut += 1000
                        got, headers, _ = self.store.part(key, upload_id, number, data)
                        self.assertEqual((got, headers.get("ETag")), (200, etag(data)))
                        sent += len(data)
                    got, _, _ = self.store.complete(key, upload_id, etags(self.data))
                    self.assertEqual(got, 200)
                    sent += len(part_list(etags(self.data)))
                # The journal shows each try of a part.
                parts = [e for e in STACK.journal() if e["store"] and e["method"] == "PUT"]
                self.assertEqual([dict(kv.split("=") for kv in e["query"].split("&"))["partNumber"] for e in parts],
                                 ["1", "2", "2", "3"] * 2)
                state = STACK.sim_state()
                self.assertEqual(state["store_bytes_received"], sent + cut)
                self.assertEqual(len(state["objects"]), 2)

    def test_after_and_times_count_only_the_named_part(self):
        STACK.faults({"PUT cos part": {"part": 2, "after": 1, "times": 1, "status": 500}})
        upload_id = self.store.initiate(self.key)
        statuses = [self.store.part(self.key, upload_id, n, b"p")[0] for n in (1, 2, 1, 2, 1, 2)]
        self.assertEqual(statuses, [200, 200, 200, 500, 200, 200])


class BandwidthLimit(MultipartCase):
    def test_the_limit_paces_a_kept_alive_connection_until_reset(self):
        rate = 512 << 10
        STACK.sim_call("POST", "/__sim/limits", {"store_rate": rate})
        upload_id = self.store.initiate(self.key)
        conn = self.store.connect()
        started = time.monotonic()
        for number in (1, 2):
            status, _, _ = self.store.part(self.key, upload_id, number, b"r" * rate, conn=conn)
            self.assertEqual(status, 200)
        # Two seconds' worth of limit at 512 KiB/s; the first piece of each
        # connection may go at once.
        self.assertGreaterEqual(time.monotonic() - started, 1.9)
        conn.close()
        self.reset()
        upload_id = self.store.initiate(self.key)
        started = time.monotonic()
        self.assertEqual(self.store.part(self.key, upload_id, 1, b"r" * (2 * rate))[0], 200)
        # Still limited, this would take two seconds.
        self.assertLess(time.monotonic() - started, 1.0)


if __name__ == "__main__":
    unittest.main()
