"""Draft create and update, over the store of ops_drafts.

POST /legal/new-issue/create takes a first-write document and makes a new
pending draft (tab "apply", state "1") with fresh ids for the album, its
songs and their sections; it answers data.album_id. POST
/legal/new-issue/update replaces the stored draft named by album.id with the
document sent; songs without ids (further tracks) get new ones. Both refuse a
document without the draft flag, since nothing may ever be submitted.

Own fault keys, on "POST /legal/new-issue/update":
    "tamper": [[path, value], ...]  after storing, set each dotted path
        ("album.brand_id", "songList.0.pay_pattern", "songList.0.origins.lyrics_right")
        to value, so that the read-back differs from what was sent;
        a value of {"$delete": true} removes the key
    "unlist": true   store the draft under state "0", so that the pending list
        no longer shows it
    "album_id_text": true (on create)  answer album_id as text
"""

import copy
import itertools
import time

from nadiro_sim import Reply
from ops_drafts import public_copy, store_draft

ENVELOPE_ONLY = ("from", "draft", "is_manager", "tag", "scene", "songs_del", "singer_sources")
_ids = itertools.count(300001)
_song_ids = itertools.count(91000001)


def _now():
    return time.strftime("%Y-%m-%d %H:%M:%S")


def _refuse(message):
    return {"code": 1, "status": 1, "message": message, "data": None}


def _give_ids(album_id, doc):
    """Ids that the service gives: album, songs, and their sections."""
    album = doc.setdefault("album", {})
    album["id"] = album_id
    album.setdefault("created_at", _now())
    album["updated_at"] = _now()
    for song in doc.get("songList") or []:
        if not isinstance(song, dict):
            continue
        if not song.get("id"):
            song["id"] = next(_song_ids)
            song["issue_song_id"] = song["id"]
            song["global_id"] = f"G{song['id']}"
            song["created_at"] = _now()
        song["album_id"] = album_id
        song["updated_at"] = _now()
        for n, section in enumerate(("origins", "recording", "lyrics", "composing")):
            part = song.get(section)
            if isinstance(part, dict) and not part.get("id"):
                part["id"] = song["id"] * 10 + n
                part["issue_song_id"] = song["id"]


def _stored_form(doc):
    doc = copy.deepcopy(doc)
    for key in ENVELOPE_ONLY:
        doc.pop(key, None)
    doc.setdefault("groupList", [])
    return doc


def _set_path(doc, path, value):
    parts = path.split(".")
    target = doc
    for part in parts[:-1]:
        target = target[int(part)] if isinstance(target, list) else target.setdefault(part, {})
    last = parts[-1]
    if isinstance(value, dict) and value.get("$delete"):
        if isinstance(target, list):
            del target[int(last)]
        else:
            target.pop(last, None)
    elif isinstance(target, list):
        target[int(last)] = value
    else:
        target[last] = value


def _draft_document(req):
    """The posted document, or a refusal when it is not a draft."""
    doc = req.json()
    if not isinstance(doc, dict) or doc.get("draft") != 1:
        raise Reply(200, _refuse("只能保存草稿"))
    return doc


def register(sim):
    @sim.route("POST", "/legal/new-issue/create")
    def create(sim, req):
        sim.check_login(req)
        doc = _draft_document(req)
        if not isinstance(doc.get("album"), dict) or not doc.get("songList"):
            return _refuse("专辑信息不完整")
        album_id = next(_ids)
        stored = _stored_form(doc)
        _give_ids(album_id, stored)
        store_draft(sim, album_id, stored)
        fault = getattr(req, "fault", None) or {}
        given = str(album_id) if fault.get("album_id_text") else album_id
        return {"code": 0, "status": 0, "message": "success", "data": {"album_id": given}}

    @sim.route("POST", "/legal/new-issue/update")
    def update(sim, req):
        sim.check_login(req)
        doc = _draft_document(req)
        album_id = str((doc.get("album") or {}).get("id", ""))
        with sim.lock:
            if album_id not in sim.data.get("drafts", {}):
                return _refuse("草稿不存在")
        stored = _stored_form(doc)
        _give_ids(int(album_id), stored)
        fault = getattr(req, "fault", None) or {}
        for path, value in fault.get("tamper", []):
            _set_path(stored, path, value)
        store_draft(sim, album_id, stored, state="0" if fault.get("unlist") else "1")
        return {"code": 0, "status": 0, "message": "success", "data": None}
