"""Upload token, object store and file registration.

GET  /file/getCosToken       temporary credentials for one upload directory
PUT  {bucket}.cos.{region}.* the object store: a signed PUT Object
POST /legal/upload/saveFile  registers a stored object and answers its file id

The token operation hands out fresh credentials on every call and remembers
them, with the directory and bucket they were issued for, so that the store
can check what a real one checks: the request signature (HMAC-SHA1 over the
method, path, signed parameters and signed headers), the security token,
the bucket and key against the credentials' grant, and the body against
Content-Length and Content-MD5. Objects are streamed to files under the state
folder while they are hashed, so a large upload costs no memory here.

Every credential handed out is also appended to DIR/issued_credentials.jsonl,
so that tests can check that none of them leaks into any output.

Faults of their own (besides the common ones):
    "GET /file/getCosToken":      {"wrong_key": true}   hand out a secret key the store does not know
                                  {"omit": "sessionToken"} leave one credential out of the reply
                                  {"no_message": true}  success without a "message" key
    "PUT cos":                    {"corrupt": true}     flip a byte of the body as it arrives
                                  {"cut_after": n}      read n bytes of the body, then close the
                                                        connection without a reply (an upload cut
                                                        off midway; a shorter body is stored as usual)
                                  {"rate": n}           take the body at about n bytes a second
    "POST /legal/upload/saveFile": {"file_id_text": true} answer the file id as text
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
import time
from urllib.parse import parse_qsl, quote, unquote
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


def issued_file(sim):
    return sim.state_dir / "issued_credentials.jsonl"


def register(sim):
    sim.object_store_streams = True

    @sim.on_reset
    def init(sim):
        sim.cos_keys = {}  # secret id -> grant; secrets stay out of /__sim/state
        sim.data["objects"] = {}
        sim.data["files"] = {}
        sim.data["next_file_id"] = 880001
        issued_file(sim).unlink(missing_ok=True)
        shutil.rmtree(objects_dir(sim), ignore_errors=True)
        objects_dir(sim).mkdir(parents=True, exist_ok=True)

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
        if req.method != "PUT" or not key:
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

    def receive_body(req, resource):
        """Streams the body to a file while hashing it; returns (path, size, md5 bytes)."""
        length_text = req.header("Content-Length")
        if length_text is None or not length_text.isdigit():
            raise store_error(411, "MissingContentLength", "You must provide the Content-Length HTTP header.",
                              resource)
        declared_md5 = req.header("Content-MD5")
        if declared_md5 is not None:
            try:
                declared_md5 = base64.b64decode(declared_md5, validate=True)
            except ValueError:
                declared_md5 = b""
            if len(declared_md5) != 16:
                raise store_error(400, "InvalidDigest", "The Content-MD5 you specified is not valid.", resource)
        remaining = int(length_text)
        digest = hashlib.md5()
        path = objects_dir(sim) / f"incoming-{secrets.token_hex(8)}"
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
                piece = req.handler.rfile.read(want)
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

    def object_store(sim, req):
        bucket, key, resource = check_request(req)
        path, size, md5 = receive_body(req, resource)
        name = hashlib.sha256(f"{bucket}/{key}".encode("utf-8")).hexdigest()
        os.replace(path, objects_dir(sim) / name)
        with sim.lock:
            sim.data["objects"][f"{bucket}/{key}"] = {
                "host": req.host, "size": size, "md5": md5, "content_type": req.header("Content-Type"),
                "file": name}
        reply = Reply(200, None, "application/xml", b"")
        reply.headers = [("ETag", f'"{md5}"')]
        raise reply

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
