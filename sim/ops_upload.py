"""Upload token, object store and file registration.

GET  /file/getCosToken       temporary credentials for one upload directory
POST /legal/upload/saveFile  registers a stored object and answers its file id

The object store answers on the hosts {bucket}.cos.{region}.*, at /{key}.
Each of its operations goes by the name in quotes in the fault table:

    "PUT cos"            PUT /{key}
        Stores an object in one request. 200, empty body, ETag: "<md5 hex>".
    "POST cos initiate"  POST /{key}?uploads
        Starts a multipart upload and remembers the Content-Type, if sent.
        200 application/xml: <InitiateMultipartUploadResult> with <Bucket>,
        <Key> and <UploadId>.
    "PUT cos part"       PUT /{key}?partNumber=N&uploadId=ID
        Stores part N (1 to 10000, else 400 InvalidArgument) of the upload;
        a part sent again replaces the earlier one. 200, empty body,
        ETag: "<md5 hex of the part>".
    "POST cos complete"  POST /{key}?uploadId=ID
        Body (at most 1 MiB, else 400 MaxMessageLengthExceeded):
        <CompleteMultipartUpload><Part><PartNumber>1</PartNumber>
        <ETag>"..."</ETag></Part>...</CompleteMultipartUpload>. The parts
        must be listed in ascending order (400 InvalidPartOrder), numbered
        1, 2, 3 ... without a gap, each stored with that ETag (400
        InvalidPart), and every part but the last must hold at least 1 MiB
        (400 EntityTooSmall); a body that is no such document: 400
        MalformedXML. The listed parts, joined in order, become the object,
        stored as a single PUT stores it (plus "parts": their count); the
        upload and all its part files go. 200 application/xml:
        <CompleteMultipartUploadResult> with <Location> (host and path),
        <Bucket>, <Key> and <ETag>"<md5 hex of the parts' binary MD5s
        joined>-<count>"</ETag>.
    "DELETE cos abort"   DELETE /{key}?uploadId=ID
        Forgets the upload and deletes its part files. 204.
    "GET cos parts"      GET /{key}?uploadId=ID[&max-parts=M][&part-number-marker=P]
        200 application/xml: <ListPartsResult> with <Bucket>, <Key>,
        <UploadId>, <PartNumberMarker>, a <Part> (<PartNumber>,
        <LastModified>, <ETag>, <Size>) for each stored part above the
        marker, at most M (default 1000) of them, <NextPartNumberMarker>,
        <MaxParts> and <IsTruncated>.
    "{METHOD} cos"       anything else: 405 MethodNotAllowed

An upload id that the store does not know, or one that belongs to another
bucket or key: 404 NoSuchUpload. Errors come in the store's XML form,
<Error> with <Code>, <Message>, <Resource> and <RequestId>.

The token operation hands out fresh credentials on every call and remembers
them, with the directory and bucket they were issued for, so that the store
can check on every request what a real one checks: the request signature
(HMAC-SHA1 over the method, path, signed parameters and signed headers),
that the uploads, partNumber and uploadId parameters are among the signed
ones (else 403 SignatureDoesNotMatch), the security token, the expiry, the
bucket and key against the credentials' grant, and a body against
Content-Length and Content-MD5. Objects and parts are streamed to files under
the state folder while they are hashed, so a large upload costs no memory
here; every body byte the store reads is counted in
sim.data["store_bytes_received"].

Open multipart uploads, kept under sim.lock and shown by /__sim/state:

    sim.data["multipart"]  {upload id: {"bucket", "key", "content_type",
                            "parts": {number: {"size", "md5", "etag",
                            "last_modified"}}}}

Their part files lie in DIR/parts, named part-{upload id}-{number}.

Every credential handed out is also appended to DIR/issued_credentials.jsonl,
so that tests can check that none of them leaks into any output.

Faults of their own (besides the common ones):
    "GET /file/getCosToken":      {"wrong_key": true}   hand out a secret key the store does not know
                                  {"omit": "sessionToken"} leave one credential out of the reply
                                  {"no_message": true}  success without a "message" key
    "PUT cos", "PUT cos part":    {"corrupt": true}     flip a byte of the body as it arrives
                                  {"cut_after": n}      read n bytes of the body, then close the
                                                        connection without a reply (an upload cut
                                                        off midway; a shorter body is stored as usual)
                                  {"rate": n}           take the body at about n bytes a second
    "PUT cos part":               {"part": n}           meet only requests for part number n; "after"
                                                        and "times" count only those
    "PUT cos part", "POST cos complete", "DELETE cos abort", "GET cos parts":
                                  {"once_per_upload": true} meet each upload id at most once, so
                                                        that one fault hits every file once; the
                                                        requests of an upload already met are not
                                                        counted by "after" and "times"
    "POST /legal/upload/saveFile": {"file_id_text": true} answer the file id as text

A "status" fault (400 or more, without "body") on a store operation answers
in the store's XML error form, with a code that fits the status (500
InternalError, 503 ServiceUnavailable, 429 SlowDown, ...) or the fault's own
"code" and "message". "PUT cos" keeps the service's JSON error body unless
the fault names a "code", so that its failure texts stay as they were.
"""

import base64
import hashlib
import hmac
import io
import json
import os
import re
import secrets
import shutil
import socket
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from urllib.parse import parse_qsl, quote, unquote
from xml.etree import ElementTree
from xml.sax.saxutils import escape

from nadiro_sim import Reply

REGION = "ap-shanghai"
ACCOUNT_ID = os.environ.get("NADIRO_SIM_STORAGE_ACCOUNT_ID", "1250000000")
BUCKETS = {"abc": f"legal-online-{ACCOUNT_ID}", "material": f"legal-{ACCOUNT_ID}"}
TOKEN_LIFETIME = 1800
DIR_PATTERN = re.compile(r"albums/material/\d{4}-\d{2}-\d{2}/x")
HOST_PATTERN = re.compile(r"(?P<bucket>[a-z0-9-]+)\.cos\.(?P<region>[a-z0-9-]+)\.(?P<domain>.+)")
RECORD_KEYS = ["type", "name", "kind", "dir", "url", "location", "mime", "size", "md5"]
# What the service itself knows of the material types; other names may carry any type.
KNOWN_MIME = {"wav": "audio/x-wav", "png": "image/png", "jpg": "image/jpeg", "jpeg": "image/jpeg",
              "txt": "text/plain", "pdf": "application/pdf"}
PIECE = 1 << 20
MAX_PART_NUMBER = 10000
MIN_PART_SIZE = 1 << 20       # every part of an object but the last
MAX_COMPLETE_BODY = 1 << 20   # the part list of a completion
# Query parameters that choose a multipart operation: a signature must cover them.
MULTIPART_PARAMS = ("uploads", "partNumber", "uploadId")
PART_FILE = re.compile(r"(part-[0-9a-f]+-[0-9]+|incoming-[0-9a-f]+-[0-9]+-[0-9a-f]+)")
STORE_OPS = {"PUT cos", "POST cos initiate", "PUT cos part", "POST cos complete", "DELETE cos abort",
             "GET cos parts"}
# Codes and messages of the store's errors, for faults that name only a status.
FAULT_CODES = {400: "InvalidRequest", 403: "AccessDenied", 404: "NoSuchUpload", 429: "SlowDown",
               500: "InternalError", 501: "NotImplemented", 503: "ServiceUnavailable"}
FAULT_MESSAGES = {"InvalidRequest": "The request is invalid.", "AccessDenied": "Access Denied.",
                  "NoSuchUpload": "The specified multipart upload does not exist.",
                  "SlowDown": "Please reduce your request rate.",
                  "InternalError": "We encountered an internal error. Please try again.",
                  "NotImplemented": "A header you provided implies functionality that is not implemented.",
                  "ServiceUnavailable": "Please reduce your request rate."}


def declared_content_md5(req, resource):
    """The 16 bytes of the request's Content-MD5, or None when it has none;
    a value that is not 16 bytes of Base64 is refused as the store refuses it."""
    text = req.header("Content-MD5")
    if text is None:
        return None
    try:
        declared = base64.b64decode(text, validate=True)
    except ValueError:
        declared = b""
    if len(declared) != 16:
        raise store_error(400, "InvalidDigest", "The Content-MD5 you specified is not valid.", resource)
    return declared


def store_error(status, code, message, resource=""):
    body = ("<?xml version='1.0' encoding='utf-8' ?>\n<Error>\n"
            f"\t<Code>{escape(code)}</Code>\n\t<Message>{escape(message)}</Message>\n"
            f"\t<Resource>{escape(resource)}</Resource>\n"
            f"\t<RequestId>{secrets.token_hex(12)}</RequestId>\n</Error>\n")
    return Reply(status, None, "application/xml", body.encode("utf-8"))


def refusal(message):
    return {"code": 1, "status": 1, "message": message, "data": None}


def cos_quote(text):
    return quote(text, safe="-_.~")


def canonical(pairs):
    encoded = sorted((cos_quote(k.lower()), cos_quote(v)) for k, v in pairs)
    return "&".join(f"{k}={v}" for k, v in encoded)


def extension(name):
    dot = name.rfind(".")
    return "" if dot <= 0 or dot == len(name) - 1 else name[dot + 1:]


def cut_off(req):
    """Closes the connection without a reply: whatever the caller answers
    goes nowhere, and the handler ends the connection."""
    handler = req.handler
    handler.close_connection = True
    try:
        handler.connection.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    handler.wfile = io.BytesIO()


def objects_dir(sim):
    return sim.state_dir / "objects"


def parts_dir(sim):
    return sim.state_dir / "parts"


def part_path(sim, upload_id, number):
    return parts_dir(sim) / f"part-{upload_id}-{number}"


def remove_part_files(sim):
    """Deletes the part files this store wrote, and nothing else: only
    regular files named as it names them, in its own parts folder."""
    folder = parts_dir(sim)
    if folder.is_symlink():
        raise RuntimeError(f"{folder} is a link, not the store's own folder")
    folder.mkdir(parents=True, exist_ok=True)
    with os.scandir(folder) as entries:
        for entry in entries:
            if PART_FILE.fullmatch(entry.name) and entry.is_file(follow_symlinks=False):
                os.unlink(entry.path)


def xml_reply(root, fields, status=200):
    """An application/xml reply: <root> holding one element per (name, text or
    list of (name, text)) in `fields`."""
    def element(name, value):
        if isinstance(value, list):
            return f"<{name}>" + "".join(element(n, v) for n, v in value) + f"</{name}>"
        return f"<{name}>{escape(str(value))}</{name}>"
    body = '<?xml version="1.0" encoding="UTF-8"?>\n' + element(root, fields) + "\n"
    return Reply(status, None, "application/xml", body.encode("utf-8"))


def store_op(req):
    """The fault table's name of an object-store request."""
    q, method = req.query, req.method
    if method == "PUT":
        return "PUT cos part" if "partNumber" in q or "uploadId" in q else "PUT cos"
    if method == "POST" and "uploads" in q:
        return "POST cos initiate"
    if "uploadId" in q:
        named = {"POST": "POST cos complete", "DELETE": "DELETE cos abort", "GET": "GET cos parts"}
        if method in named:
            return named[method]
    return f"{method} cos"


def store_fault_reply(op, fault):
    """A "status" fault of a store operation, in the store's error form."""
    status = fault["status"]
    if not isinstance(status, int) or status < 400 or (op == "PUT cos" and "code" not in fault):
        return None
    code = fault.get("code") or FAULT_CODES.get(status) or ("InternalError" if status >= 500 else "InvalidRequest")
    return store_error(status, code, fault.get("message", FAULT_MESSAGES.get(code, "Simulated failure.")))


def part_number(req):
    text = req.query.get("partNumber", "")
    return int(text) if re.fullmatch(r"[0-9]{1,6}", text) else None


def strip_etag(text):
    text = text.strip()
    if len(text) >= 2 and text[0] == text[-1] == '"':
        text = text[1:-1]
    return text.lower()


def local_name(element):
    return element.tag.rpartition("}")[2]


def issued_file(sim):
    return sim.state_dir / "issued_credentials.jsonl"


class RunningDigest:
    """The MD5 of an upload's parts joined in order, taken while they arrive:
    a stored part that continues the run so far is hashed on a thread of the
    upload's own, so that completing the upload only hashes what is left, as
    quickly as a single PUT is stored. A part stored again after it was
    hashed spoils the run, and completing then hashes every part."""

    def __init__(self, path_of):
        self.path_of = path_of  # part number -> its file
        self.md5, self.size, self.next = hashlib.md5(), 0, 1
        self.have = {}  # part number -> the md5 of what is stored under it
        self.spoiled = False
        self.lock = threading.Lock()
        self.pool = ThreadPoolExecutor(max_workers=1)

    def stored(self, number, md5):
        with self.lock:
            if number < self.next:
                self.spoiled = True
            self.have[number] = md5
        self.pool.submit(self.advance)

    def hash_file(self, number):
        with open(self.path_of(number), "rb") as f:
            for piece in iter(lambda: f.read(PIECE), b""):
                self.md5.update(piece)
                self.size += len(piece)

    def advance(self):
        while True:
            with self.lock:
                if self.spoiled or self.next not in self.have:
                    return
                number, md5 = self.next, self.have[self.next]
            try:
                self.hash_file(number)
            except FileNotFoundError:  # aborted meanwhile
                return
            with self.lock:
                if self.have.get(number) != md5:
                    self.spoiled = True
                    return
                self.next += 1

    def finish(self, count):
        """(md5 hex, size) of parts 1..count joined."""
        self.pool.shutdown(wait=True)
        # The run also went past the parts listed when parts after them were
        # stored: those bytes are not in the object, so start again.
        if self.spoiled or self.next > count + 1:
            self.md5, self.size, self.next = hashlib.md5(), 0, 1
        for number in range(self.next, count + 1):
            self.hash_file(number)
        return self.md5.hexdigest(), self.size

    def close(self):
        self.pool.shutdown(wait=False, cancel_futures=True)


def join_files(paths, target):
    """Writes the files one after the other into `target`, copied by the
    kernel where it can."""
    with open(target, "wb") as out:
        for path in paths:
            with open(path, "rb") as f:
                try:
                    while os.copy_file_range(f.fileno(), out.fileno(), 1 << 30):
                        pass
                except (AttributeError, OSError):
                    shutil.copyfileobj(f, out, PIECE)


def register(sim):
    sim.object_store_streams = True
    sim.store_op = store_op
    sim.store_fault_reply = store_fault_reply

    @sim.on_reset
    def init(sim):
        sim.cos_keys = {}  # secret id -> grant; secrets stay out of /__sim/state
        sim.data["objects"] = {}
        sim.data["files"] = {}
        sim.data["next_file_id"] = 880001
        sim.data["multipart"] = {}
        for running in getattr(sim, "running_digests", {}).values():
            running.close()
        sim.running_digests = {}  # upload id -> RunningDigest
        issued_file(sim).unlink(missing_ok=True)
        shutil.rmtree(objects_dir(sim), ignore_errors=True)
        objects_dir(sim).mkdir(parents=True, exist_ok=True)
        remove_part_files(sim)

    def upload_scope(op, by_part):
        """Which requests of a multipart operation a fault reaches (see Sim.fault_for)."""
        def scope(fault, req):
            if by_part and "part" in fault and part_number(req) != fault["part"]:
                return None
            if fault.get("once_per_upload"):
                upload_id = req.query.get("uploadId", "")
                if upload_id in sim.fault_units.get(op, ()):
                    return None
                return upload_id
            return True
        return scope

    for op in ("PUT cos part", "POST cos complete", "DELETE cos abort", "GET cos parts"):
        sim.fault_scopes[op] = upload_scope(op, op == "PUT cos part")

    @sim.route("GET", "/file/getCosToken")
    def cos_token(sim, req):
        sim.check_login(req)
        upload_dir = req.query.get("dir", "")
        kind = req.query.get("type", "")
        if kind not in BUCKETS or not DIR_PATTERN.fullmatch(upload_dir):
            return refusal("上传目录或类型无效")
        now = int(time.time())
        secret_id = "AKID" + secrets.token_hex(16)
        secret_key = secrets.token_urlsafe(24)
        token = secrets.token_urlsafe(96)
        fault = req.fault or {}
        handed_key = secrets.token_urlsafe(24) if fault.get("wrong_key") else secret_key
        with sim.lock:
            sim.cos_keys[secret_id] = {"key": secret_key, "token": token, "bucket": BUCKETS[kind],
                                       "dir": upload_dir, "expires": now + TOKEN_LIFETIME}
            # Tests read this owner-only file to check that no credential
            # reaches any output; they must never print it.
            fd = os.open(issued_file(sim), os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
            with os.fdopen(fd, "a") as f:
                f.write(json.dumps(sorted({secret_id, secret_key, handed_key, token})) + "\n")
        credentials = {"tmpSecretId": secret_id, "tmpSecretKey": handed_key, "sessionToken": token}
        credentials.pop(fault.get("omit"), None)
        reply = {"code": 0, "status": 0, "message": "success",
                 "data": {"credentials": credentials, "startTime": now, "expiredTime": now + TOKEN_LIFETIME,
                          "bucket": BUCKETS[kind], "region": REGION}}
        if fault.get("no_message"):
            del reply["message"]
        return reply

    def check_request(req):
        """Everything a store checks before it takes the body; returns (bucket, key, resource)."""
        host = req.host
        m = HOST_PATTERN.fullmatch(host)
        if not m or m["region"] != REGION or m["bucket"] not in BUCKETS.values():
            raise store_error(404, "NoSuchBucket", "The specified bucket does not exist.")
        bucket = m["bucket"]
        key = unquote(req.path, errors="replace")[1:]
        resource = f"{host}{req.path}"
        if req.op not in STORE_OPS or not key:
            raise store_error(405, "MethodNotAllowed", "The specified method is not allowed.", resource)

        auth = req.header("Authorization")
        if not auth:
            raise store_error(403, "AccessDenied", "Access Denied.", resource)
        fields = dict(item.partition("=")[::2] for item in auth.split("&"))
        if fields.get("q-sign-algorithm") != "sha1":
            raise store_error(400, "InvalidArgument", "The sign algorithm is not supported.", resource)
        with sim.lock:
            grant = sim.cos_keys.get(fields.get("q-ak", ""))
        if grant is None:
            raise store_error(403, "InvalidAccessKeyId", "The access key Id you provided does not exist.",
                              resource)
        if not hmac.compare_digest(req.header("x-cos-security-token") or "", grant["token"]):
            raise store_error(400, "InvalidToken", "The provided token is malformed or otherwise invalid.",
                              resource)
        now = time.time()
        if now > grant["expires"]:
            raise store_error(400, "ExpiredToken", "The provided token has expired.", resource)
        key_time = fields.get("q-key-time", "")
        try:
            start, end = (int(t) for t in key_time.split(";"))
        except ValueError:
            raise store_error(403, "AccessDenied", "The q-key-time is malformed.", resource)
        if fields.get("q-sign-time") != key_time or not start <= now <= end:
            raise store_error(403, "AccessDenied", "Request has expired.", resource)

        header_names = [n for n in fields.get("q-header-list", "").split(";") if n]
        param_names = [n for n in fields.get("q-url-param-list", "").split(";") if n]
        if "host" not in header_names:
            raise store_error(403, "AccessDenied", "The host header must be signed.", resource)
        headers = []
        for name in header_names:
            value = req.header(unquote(name))
            if value is None:
                raise store_error(403, "SignatureDoesNotMatch", "A signed header is missing.", resource)
            headers.append((unquote(name), value))
        query = parse_qsl(req.raw_query, keep_blank_values=True)
        params = [(k, v) for k, v in query if cos_quote(k.lower()) in param_names]
        # The parameters that pick the operation and the upload must be signed,
        # or a signature for one part would serve for any other.
        if any(k in MULTIPART_PARAMS and cos_quote(k.lower()) not in param_names for k, _ in query):
            raise store_error(403, "SignatureDoesNotMatch", "The multipart parameters must be signed.", resource)
        http_string = "\n".join([req.method.lower(), "/" + key, canonical(params), canonical(headers), ""])
        string_to_sign = "sha1\n{}\n{}\n".format(key_time, hashlib.sha1(http_string.encode("utf-8")).hexdigest())
        sign_key = hmac.new(grant["key"].encode(), key_time.encode(), hashlib.sha1).hexdigest()
        expected = hmac.new(sign_key.encode(), string_to_sign.encode("utf-8"), hashlib.sha1).hexdigest()
        if not hmac.compare_digest(fields.get("q-signature", ""), expected):
            raise store_error(403, "SignatureDoesNotMatch", "The Signature you specified is invalid.", resource)

        # The temporary grant covers one bucket and one directory.
        if bucket != grant["bucket"] or not key.startswith(grant["dir"] + "/"):
            raise store_error(403, "AccessDenied", "Access Denied.", resource)
        return bucket, key, resource

    def receive_body(req, resource, path):
        """Streams the body to the file `path` while hashing it; returns (path, size, md5 hex)."""
        length_text = req.header("Content-Length")
        if length_text is None or not length_text.isdigit():
            raise store_error(411, "MissingContentLength", "You must provide the Content-Length HTTP header.",
                              resource)
        declared_md5 = declared_content_md5(req, resource)
        remaining = int(length_text)
        digest = hashlib.md5()
        corrupt = bool((req.fault or {}).get("corrupt"))
        cut_after = (req.fault or {}).get("cut_after")
        rate = (req.fault or {}).get("rate")
        started = time.monotonic()
        received = 0
        req.body_read = True
        with open(path, "wb") as out:
            while remaining > 0:
                if cut_after is not None and received >= cut_after:
                    out.close()
                    path.unlink()
                    cut_off(req)
                    raise store_error(400, "IncompleteBody", "The connection was cut.", resource)
                want = min(remaining, PIECE)
                if rate:
                    # Small pieces, each taken when the pace allows it.
                    want = min(want, max(1, rate // 20))
                    ahead = received / rate - (time.monotonic() - started)
                    if ahead > 0:
                        time.sleep(ahead)
                if cut_after is not None:
                    want = min(want, cut_after - received)
                piece = req.handler.read_store(want)
                if not piece:
                    req.handler.close_connection = True
                    out.close()
                    path.unlink()
                    raise store_error(400, "IncompleteBody", "The request body ended early.", resource)
                if corrupt:
                    piece = bytes([piece[0] ^ 0xFF]) + piece[1:]
                    corrupt = False
                digest.update(piece)
                out.write(piece)
                remaining -= len(piece)
                received += len(piece)
        size = int(length_text)
        if declared_md5 is not None and not hmac.compare_digest(declared_md5, digest.digest()):
            path.unlink()
            raise store_error(400, "BadDigest", "The Content-MD5 you specified did not match what was received.",
                              resource)
        return path, size, digest.hexdigest()

    def object_name(bucket, key):
        return hashlib.sha256(f"{bucket}/{key}".encode("utf-8")).hexdigest()

    def put_object(req, bucket, key, resource):
        incoming = objects_dir(sim) / f"incoming-{secrets.token_hex(8)}"
        path, size, md5 = receive_body(req, resource, incoming)
        name = object_name(bucket, key)
        os.replace(path, objects_dir(sim) / name)
        with sim.lock:
            sim.data["objects"][f"{bucket}/{key}"] = {
                "host": req.host, "size": size, "md5": md5, "content_type": req.header("Content-Type"),
                "file": name}
        reply = Reply(200, None, "application/xml", b"")
        reply.headers = [("ETag", f'"{md5}"')]
        raise reply

    def initiate(req, bucket, key, resource):
        upload_id = secrets.token_hex(20)
        with sim.lock:
            sim.data["multipart"][upload_id] = {"bucket": bucket, "key": key,
                                                "content_type": req.header("Content-Type"), "parts": {}}
            sim.running_digests[upload_id] = RunningDigest(lambda n: part_path(sim, upload_id, n))
        raise xml_reply("InitiateMultipartUploadResult", [("Bucket", bucket), ("Key", key), ("UploadId", upload_id)])

    def no_such_upload(resource):
        return store_error(404, "NoSuchUpload", "The specified multipart upload does not exist.", resource)

    def open_upload(req, bucket, key, resource):
        """The upload named by the request's uploadId, for this bucket and key; call under sim.lock."""
        upload_id = req.query.get("uploadId", "")
        upload = sim.data["multipart"].get(upload_id)
        if upload is None or (upload["bucket"], upload["key"]) != (bucket, key):
            raise no_such_upload(resource)
        return upload_id, upload

    def delete_part_files(upload_id, numbers):
        for number in numbers:
            part_path(sim, upload_id, number).unlink(missing_ok=True)

    def upload_part(req, bucket, key, resource):
        number = part_number(req)
        if number is None or not 1 <= number <= MAX_PART_NUMBER:
            raise store_error(400, "InvalidArgument",
                              "Part number must be an integer between 1 and 10000, inclusive.", resource)
        with sim.lock:
            upload_id, _ = open_upload(req, bucket, key, resource)
        incoming = parts_dir(sim) / f"incoming-{upload_id}-{number}-{secrets.token_hex(8)}"
        _, size, md5 = receive_body(req, resource, incoming)
        etag = f'"{md5}"'
        with sim.lock:
            # The upload may have been completed or aborted meanwhile.
            upload = sim.data["multipart"].get(upload_id)
            if upload is None:
                incoming.unlink()
                raise no_such_upload(resource)
            os.replace(incoming, part_path(sim, upload_id, number))
            upload["parts"][number] = {"size": size, "md5": md5, "etag": etag, "last_modified": time.time()}
            sim.running_digests[upload_id].stored(number, md5)
        reply = Reply(200, None, "application/xml", b"")
        reply.headers = [("ETag", etag)]
        raise reply

    def read_part_list(req, resource):
        """The completion's body, read here in full (it is small), as [(number, etag)]."""
        length_text = req.header("Content-Length")
        if length_text is None or not length_text.isdigit():
            raise store_error(411, "MissingContentLength", "You must provide the Content-Length HTTP header.",
                              resource)
        length = int(length_text)
        if length > MAX_COMPLETE_BODY:
            raise store_error(400, "MaxMessageLengthExceeded", "Your request was too big.", resource)
        req.body_read = True
        pieces, remaining = [], length
        while remaining > 0:
            piece = req.handler.read_store(remaining)
            if not piece:
                req.handler.close_connection = True
                raise store_error(400, "IncompleteBody", "The request body ended early.", resource)
            pieces.append(piece)
            remaining -= len(piece)
        body = b"".join(pieces)
        declared = declared_content_md5(req, resource)
        if declared is not None:
            if not hmac.compare_digest(declared, hashlib.md5(body).digest()):
                raise store_error(400, "BadDigest",
                                  "The Content-MD5 you specified did not match what was received.", resource)
        malformed = store_error(400, "MalformedXML", "The XML you provided was not well-formed or did not "
                                "validate against our published schema.", resource)
        try:
            root = ElementTree.fromstring(body)
        except ElementTree.ParseError:
            raise malformed
        if local_name(root) != "CompleteMultipartUpload":
            raise malformed
        listed = []
        for part in root:
            if local_name(part) != "Part":
                raise malformed
            fields = {local_name(child): (child.text or "").strip() for child in part}
            if not re.fullmatch(r"[0-9]{1,6}", fields.get("PartNumber", "")) or "ETag" not in fields:
                raise malformed
            listed.append((int(fields["PartNumber"]), fields["ETag"]))
        if not listed:
            raise malformed
        return listed

    def complete(req, bucket, key, resource):
        with sim.lock:
            open_upload(req, bucket, key, resource)
        listed = read_part_list(req, resource)
        numbers = [n for n, _ in listed]
        if any(b <= a for a, b in zip(numbers, numbers[1:])):
            raise store_error(400, "InvalidPartOrder", "The list of parts was not in ascending order. The parts "
                              "list must be specified in order by part number.", resource)
        with sim.lock:
            upload_id, upload = open_upload(req, bucket, key, resource)
            parts = upload["parts"]
            for expected, (number, etag) in enumerate(listed, 1):
                stored = parts.get(number)
                if number != expected or stored is None or strip_etag(etag) != stored["md5"]:
                    raise store_error(400, "InvalidPart", "One or more of the specified parts could not be "
                                      "found. The part may not have been uploaded, or the specified entity tag "
                                      "may not match the part's entity tag.", resource)
            if any(parts[n]["size"] < MIN_PART_SIZE for n in numbers[:-1]):
                raise store_error(400, "EntityTooSmall", "Your proposed upload is smaller than the minimum "
                                  "allowed object size.", resource)
            # Taken out at once: a part that arrives from now on finds no upload.
            del sim.data["multipart"][upload_id]
            running = sim.running_digests.pop(upload_id)
            parts = {n: dict(p) for n, p in parts.items()}
        incoming = objects_dir(sim) / f"incoming-{secrets.token_hex(8)}"
        of_parts = hashlib.md5()
        for number in numbers:
            of_parts.update(bytes.fromhex(parts[number]["md5"]))
        try:
            whole_md5, size = running.finish(len(numbers))
            join_files([part_path(sim, upload_id, n) for n in numbers], incoming)
            name = object_name(bucket, key)
            os.replace(incoming, objects_dir(sim) / name)
        finally:
            incoming.unlink(missing_ok=True)
            delete_part_files(upload_id, parts)
        with sim.lock:
            sim.data["objects"][f"{bucket}/{key}"] = {
                "host": req.host, "size": size, "md5": whole_md5, "content_type": upload["content_type"],
                "file": name, "parts": len(numbers)}
        raise xml_reply("CompleteMultipartUploadResult",
                        [("Location", resource), ("Bucket", bucket), ("Key", key),
                         ("ETag", f'"{of_parts.hexdigest()}-{len(numbers)}"')])

    def abort(req, bucket, key, resource):
        with sim.lock:
            upload_id, upload = open_upload(req, bucket, key, resource)
            del sim.data["multipart"][upload_id]
            sim.running_digests.pop(upload_id).close()
            delete_part_files(upload_id, upload["parts"])
        raise Reply(204, None, "application/xml", b"")

    def list_parts(req, bucket, key, resource):
        marker_text = req.query.get("part-number-marker", "0")
        max_text = req.query.get("max-parts", "1000")
        if not re.fullmatch(r"[0-9]{1,6}", marker_text) or not re.fullmatch(r"[0-9]{1,6}", max_text):
            raise store_error(400, "InvalidArgument", "The part-number-marker or max-parts is not valid.", resource)
        marker, most = int(marker_text), min(int(max_text), 1000)
        with sim.lock:
            upload_id, upload = open_upload(req, bucket, key, resource)
            stored = sorted((n, dict(p)) for n, p in upload["parts"].items() if n > marker)
        shown, truncated = stored[:most], len(stored) > most
        fields = [("Bucket", bucket), ("Key", key), ("UploadId", upload_id), ("PartNumberMarker", marker)]
        for number, part in shown:
            modified = time.strftime("%Y-%m-%dT%H:%M:%S.000Z", time.gmtime(part["last_modified"]))
            fields.append(("Part", [("PartNumber", number), ("LastModified", modified), ("ETag", part["etag"]),
                                    ("Size", part["size"])]))
        fields += [("NextPartNumberMarker", shown[-1][0] if shown else marker), ("MaxParts", most),
                   ("IsTruncated", "true" if truncated else "false")]
        raise xml_reply("ListPartsResult", fields)

    operations = {"PUT cos": put_object, "POST cos initiate": initiate, "PUT cos part": upload_part,
                  "POST cos complete": complete, "DELETE cos abort": abort, "GET cos parts": list_parts}

    def object_store(sim, req):
        bucket, key, resource = check_request(req)
        operations[req.op](req, bucket, key, resource)

    sim.object_store = object_store

    @sim.route("POST", "/legal/upload/saveFile")
    def save_file(sim, req):
        sim.check_login(req)
        try:
            pairs = json.loads(req.body.decode("ascii"), object_pairs_hook=list)
        except (UnicodeDecodeError, ValueError):
            return refusal("登记内容不是 ASCII 的 JSON")
        if not isinstance(pairs, list) or [k for k, _ in pairs] != RECORD_KEYS:
            return refusal("登记字段不完整或次序不对")
        record = dict(pairs)
        ints, texts = ("type", "kind", "size"), ("name", "dir", "url", "location", "mime", "md5")
        if (any(type(record[k]) is not int for k in ints) or any(not isinstance(record[k], str) for k in texts)):
            return refusal("登记字段类型不对")
        name, upload_dir, key = record["name"], record["dir"], record["url"]
        expected_key = "{}/{}.{}".format(upload_dir, hashlib.md5(name.replace(".", "").encode("utf-8")).hexdigest(),
                                         extension(name))
        if key != expected_key:
            return refusal("对象键与文件名不符")
        host, _, located_key = record["location"].partition("/")
        bucket = host.split(".cos.", 1)[0]
        with sim.lock:
            stored = sim.data["objects"].get(f"{bucket}/{key}")
        if stored is None or located_key != key or stored["host"] != host:
            return refusal("存储对象不存在")
        if stored["size"] != record["size"] or stored["md5"] != record["md5"]:
            return refusal("文件大小或 MD5 与存储对象不符")
        known = KNOWN_MIME.get(extension(name).lower())
        if known and record["mime"] != known:
            return refusal("文件类型不符")
        with sim.lock:
            file_id = sim.data["next_file_id"]
            sim.data["next_file_id"] = file_id + 1
            sim.data["files"][str(file_id)] = dict(record, file_id=file_id, bucket=bucket)
        fault = req.fault or {}
        return {"code": 0, "status": 0, "message": "success",
                "data": {"file_id": str(file_id) if fault.get("file_id_text") else file_id, "url": key}}
