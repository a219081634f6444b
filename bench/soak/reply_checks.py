"""Checks of the connector's replies: the status line, the reply writer's header
set, the failure envelope and the job entries. Each returns the problems it
found, as texts; an empty list is a well-formed reply."""

import email.utils
import http
import re
import time

from expected import failure_message

from .fixture import WEB_ORIGINS

DATE = re.compile(r"(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                  r"\d{4} \d\d:\d\d:\d\d GMT")
ESCAPED_NON_ASCII = re.compile(rb"\\u(?!00[0-7])[0-9a-fA-F]{4}")

REASONS = {413: "Content Too Large", 422: "Unprocessable Content"}


def reason(status):
    """The reason phrase the connector writes for a status."""
    if status in REASONS:
        return REASONS[status]
    try:
        return http.HTTPStatus(status).phrase
    except ValueError:
        return ""


def header_problems(status, headers, raw, origin, requested):
    problems = []
    names = [k for k, _ in headers]
    allowed = origin in WEB_ORIGINS
    expected = (["Server", "Date", "Content-Type"] + (["Access-Control-Allow-Origin", "Vary"] if allowed else [])
                + ["Access-Control-Allow-Methods", "Access-Control-Allow-Headers", "Access-Control-Max-Age",
                   "Access-Control-Allow-Private-Network", "Private-Network-Access-ID", "Private-Network-Access-Name",
                   "Content-Length"])
    if names != expected:
        return [f"headers {names}"]
    h = dict(headers)
    server = h["Server"].split(" ")
    if len(server) != 2 or server[0] != "GadriNadiroConnector/3" or not server[1]:
        problems.append(f"Server {h['Server']!r}")
    if not DATE.fullmatch(h["Date"]) or abs(email.utils.parsedate_to_datetime(h["Date"]).timestamp()
                                            - time.time()) > 300:
        problems.append(f"Date {h['Date']!r}")
    fixed = {"Content-Type": "application/json; charset=utf-8",
             "Access-Control-Allow-Methods": "GET, POST, OPTIONS",
             "Access-Control-Allow-Headers": requested or "Content-Type",
             "Access-Control-Max-Age": "600", "Access-Control-Allow-Private-Network": "true",
             "Private-Network-Access-ID": "47:61:64:72:69:01",
             "Private-Network-Access-Name": "gadri-nadiro-connector", "Content-Length": str(len(raw))}
    if allowed:
        fixed.update({"Access-Control-Allow-Origin": origin, "Vary": "Origin"})
    problems += [f"{k} {h[k]!r}" for k, v in fixed.items() if h[k] != v]
    if status == 204 and raw:
        problems.append("a body with 204")
    return problems


def keys_are(body, keys):
    return isinstance(body, dict) and list(body) == keys


def error_envelope_problems(status, body, prefixed=True):
    """A failure body with `error`: the reply's status and the composed message agree with it."""
    if not keys_are(body, ["ok", "message", "error"]) or body["ok"] is not False:
        return [f"failure body {body}"]
    err = body["error"]
    if not keys_are(err, ["interface", "httpStatus", "message"]) or type(err["httpStatus"]) is not int:
        return [f"error object {err}"]
    text = failure_message(err["interface"], err["httpStatus"], err["message"]) if prefixed else err["message"]
    problems = []
    if body["message"] != text:
        problems.append(f"message {body['message']!r} does not match its error object")
    if status is not None and err["httpStatus"] != status:
        problems.append(f"httpStatus {err['httpStatus']} in a {status} reply")
    return problems


def job_entry_problems(entry):
    if entry == {"status": "processing"}:
        return []
    if keys_are(entry, ["status", "ok", "albumId"]):
        ok = entry["status"] == "success" and entry["ok"] is True and type(entry["albumId"]) is int
        return [] if ok else [f"success entry {entry}"]
    if isinstance(entry, dict) and entry.get("status") == "error":
        rest = dict(entry)
        del rest["status"]
        if list(entry)[0] != "status":
            return [f"error entry {entry}"]
        return error_envelope_problems(None, rest)
    return [f"job entry {entry}"]


def failure_of(body):
    """The outcome a failure body reports, to hold against the oracle."""
    try:
        err = body["error"]
        return ("fail", err["httpStatus"], err["interface"], err["message"])
    except (KeyError, TypeError):
        return ("fail", None, None, None)  # already reported as a malformed body
