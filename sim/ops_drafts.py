"""Stored drafts and the artist index: the pending list, the draft detail and
the artist query.

The store, kept under sim.lock:

    sim.data["drafts"]   {album id as text: stored document}
        The stored document is the draft as the service keeps it, which the
        detail operation returns as its `data`: "album", "songList",
        "groupList" and whatever further keys the draft carries. It may hold
        one internal key, "_meta": {"tab": "apply", "state": "1"}, by which
        the list filters (both default to those values); no reply shows it.
        Put documents in with store_draft() and read them with public_copy().

    sim.data["singers"]  [artist record, ...]
        The artist index, each record as the service hands it out: snake-case
        keys (singer_id, singer_name, singer_pic, ...) or camel-case ones
        (tmeSingerId, singerName, singerPic), ids as integers or as text.

Seeded at every reset: template drafts for the account's configured template
ids, of which only some can be read (236703 is missing, 236696 has no songs,
236693 is a complete draft with three songs; 236687, 236650 and 236175 are
missing), one further complete draft 236810 that only the list names, and a
small artist index with namesakes.

POST /__sim/seed {"drafts": {id: document or null}, "singers": [...]} stores
documents (null removes one) and replaces the artist index.

Own fault key: "GET /legal/new-issue/singer-query": {"nest": true} answers
with the records under data.data instead of data.list, as some of the
service's versions do.
"""

import copy

from nadiro_sim import Reply

CONFIGURED_TEMPLATE_IDS = [236703, 236696, 236693, 236687, 236650, 236175]
SUBJECT_NO = "QZMKTR"
BRAND = "Tessaro"
BRAND_ID = 3624710


def store_draft(sim, album_id, doc, tab="apply", state="1"):
    """Stores `doc` under `album_id` with the list state it is shown under."""
    doc = copy.deepcopy(doc)
    doc["_meta"] = {"tab": tab, "state": state}
    with sim.lock:
        sim.data.setdefault("drafts", {})[str(album_id)] = doc


def public_copy(doc):
    """The stored document as replies show it: a copy without "_meta"."""
    doc = copy.deepcopy(doc)
    doc.pop("_meta", None)
    return doc


def ok(data):
    return {"code": 0, "status": 0, "message": "success", "data": data}


# -- seeded content

def _section(section_id, song_id, kind):
    recording = 1 if kind == 1 else None
    return {
        "copyright_start_time": "2025-03-01 10:00:00", "copyright_end_time": "2027-12-31",
        "auth_area": 0, "auth_form": recording, "auth_relationship": recording,
        "first_period_day": None, "exclusive_rights_protection": None, "first_rights_protection": None,
        "lyrics_share": 100 if kind != 1 else None, "rights_flag": recording,
        "copyright_map_id": 3500001 if kind == 1 else None, "copyright_mate_id": None,
        "can_cover": 2, "can_cover_conditions": None, "original_copyright_name": BRAND,
        "id": section_id, "issue_song_id": song_id, "type": kind,
    }


def _song(album_id, song_id, n):
    return {
        "id": song_id, "user_id": 10001, "company_id": 501, "album_id": album_id, "open_song_id": None,
        "global_id": f"G{song_id}", "approval_reason": None, "issue_song_id": song_id,
        "subject_no": SUBJECT_NO, "name": f"旧歌{n}", "project_id": None, "subtitle": None, "version": 1,
        "version_note": "", "language": 1, "issued_time": "2025-03-01 10:00:00",
        "online_time": "2025-03-01 10:00:00", "first_genre": 2, "second_genre": 226, "status": "DRAFT",
        "singer": "旧艺人", "batch_no": None, "pay_pattern": 3, "ad_flag": 1, "has_accom": 0, "is_ai": 0,
        "issue_other_plats": None, "accom_version_note": "", "stamper": "旧-13900000000",
        "brand_id": BRAND_ID, "need_fans": 0, "lyric_type": 1, "accom_lyric_sync": 1,
        "audio_file_id": 3400000 + n, "txt_file_id": 3400100, "lyric_file_id": None,
        "lyric_accom_file_id": None, "lyric_trans_file": None, "lyric_trans_accom_file": None,
        "accom_audio_file_id": None, "accom_no_file_id": None, "contract_files_id": "3500000",
        "contract_complete": 0, "contract_remark": None, "lyricist": ["旧词"], "composer": ["旧曲"],
        "arranger": [], "producer": [], "planer": ["Quelmo"],
        "tme_singers": [{"singer_name": "旧艺人", "singer_id": "870001"}],
        "origins": {"id": song_id + 5, "issue_song_id": song_id, "lyrics_right": 0, "lyrics_right_date": None,
                    "lyrics_right_type": 0, "lyrics_right_rate": 0, "tune_right": 2, "tune_right_date": None,
                    "tune_right_type": 1, "tune_right_rate": 100, "performer_right": 2,
                    "performer_right_date": None, "performer_right_type": 1, "performer_right_rate": 100,
                    "tape_right": 2, "tape_right_date": None, "tape_right_type": 1, "tape_right_rate": 100},
        "recording": _section(song_id * 10 + 1, song_id, 1),
        "lyrics": _section(song_id * 10 + 2, song_id, 2),
        "composing": _section(song_id * 10 + 3, song_id, 3),
        "platforms": [], "lyric": "旧歌词", "user": {"id": 10001}, "accom_song": None, "project": None,
        "created_at": "2025-03-01 10:00:00", "updated_at": "2025-03-01 10:00:00",
    }


def template_draft(album_id, name, songs=1):
    """A complete stored draft, as the service returns it, with `songs` songs."""
    album = {
        "id": album_id, "company_id": 501, "user_id": 10001, "global_id": f"A{album_id}", "master_id": None,
        "approval_id": None, "approval_reason": None, "album_name": name, "subject_no": SUBJECT_NO,
        "brand_id": BRAND_ID, "singer": "旧艺人", "album_type": "single" if songs == 1 else "ep",
        "status": "DRAFT", "album_area": 1, "language": 1, "cover_map_id": 3400200,
        "brand_show_name": BRAND, "issued_time": "2025-03-01 10:00:00", "online_time": "2025-03-01 10:00:00",
        "issue_remark": None, "from": "legal", "introduction": "新歌上线，欢迎收听", "first_genre": 2,
        "second_genre": 226, "stamper": "旧-13900000000",
        "tme_singers": [{"singer_name": "旧艺人", "singer_id": "870001"}],
        "created_at": "2025-03-01 10:00:00", "updated_at": "2025-03-01 10:00:00",
        "user": {"id": 10001, "name": "label"}, "brand": {"id": BRAND_ID, "name": BRAND},
        "subject": {"subject_no": SUBJECT_NO}, "cover": {"id": 3400200, "url": "albums/cover.png"},
    }
    song_list = [_song(album_id, album_id * 100 + n, n) for n in range(1, songs + 1)]
    return {"album": album, "songList": song_list, "groupList": [], "last_approve": None}


SEED_SINGERS = [
    {"singer_id": 880001, "singer_name": "林夜", "singer_pic": "https://img.example/880001.jpg",
     "qq_music_homepage": "https://music.example/qq/880001", "wangyi_homepage": None,
     "douyin_homepage": "", "qishui_homepage": None, "kugou_homepage": None,
     "qq_music_fans": 1200, "kugou_fans": 30, "douyin_fans": 0, "area": "内地"},
    {"tmeSingerId": "880002", "singerName": " 林夜 ", "singerPic": "https://img.example/880002.jpg",
     "qq_music_fans": 5},
    {"singer_id": 0, "tmeSingerId": "", "singer_name": "林夜"},
    {"singer_id": "880010", "singer_name": "Vox"},
]


def _seed(sim):
    sim.data["drafts"] = {}
    sim.data["singers"] = copy.deepcopy(SEED_SINGERS)
    no_songs = template_draft(236696, "空草稿")
    no_songs["songList"] = []
    store_draft(sim, 236696, no_songs)
    store_draft(sim, 236693, template_draft(236693, "模板专辑", songs=3))
    store_draft(sim, 236810, template_draft(236810, "列表草稿"))


def _record_name(record):
    for key in ("singer_name", "singerName", "name"):
        if record.get(key):
            return str(record[key]).strip()
    return ""


def register(sim):
    sim.on_reset(_seed)

    def seed(sim, body):
        with sim.lock:
            for album_id, doc in (body.get("drafts") or {}).items():
                if doc is None:
                    sim.data["drafts"].pop(str(album_id), None)
                else:
                    store_draft(sim, album_id, doc)
            if "singers" in body:
                sim.data["singers"] = copy.deepcopy(body["singers"])

    sim.on_seed(seed)

    @sim.route("GET", "/legal/new-issue/list")
    def pending_list(sim, req):
        sim.check_login(req)
        keyword = req.query.get("keyword")
        exact = req.query.get("match_type") == "exact"
        rows = []
        with sim.lock:
            for album_id, doc in sim.data.get("drafts", {}).items():
                meta = doc.get("_meta", {})
                if req.query.get("tab", "apply") != meta.get("tab", "apply"):
                    continue
                if req.query.get("state", "1") != meta.get("state", "1"):
                    continue
                name = (doc.get("album") or {}).get("album_name", "")
                if keyword and (keyword != name if exact else keyword not in name):
                    continue
                rows.append({"id": int(album_id), "album_name": name})
        rows.sort(key=lambda r: -r["id"])
        page = int(req.query.get("page", "1") or 1)
        limit = int(req.query.get("limit", "20") or 20)
        start = (page - 1) * limit
        return ok({"list": rows[start:start + limit], "total": len(rows)})

    @sim.route("GET", "/legal/new-issue/detail")
    def detail(sim, req):
        sim.check_login(req)
        with sim.lock:
            doc = sim.data.get("drafts", {}).get(req.query.get("id", ""))
            doc = public_copy(doc) if doc is not None else None
        if doc is None:
            return {"code": 404, "status": 404, "message": "草稿不存在或无权查看", "data": None}
        return ok(doc)

    @sim.route("GET", "/legal/new-issue/singer-query")
    def singer_query(sim, req):
        sim.check_login(req)
        wanted = req.query.get("singerName", "").strip()
        page = int(req.query.get("page", "1") or 1)
        size = int(req.query.get("size", "20") or 20)
        with sim.lock:
            found = [copy.deepcopy(r) for r in sim.data.get("singers", [])
                     if wanted and wanted in _record_name(r)]
        records = found[(page - 1) * size:page * size]
        if (getattr(req, "fault", None) or {}).get("nest"):
            return ok({"data": records, "total": len(found)})
        return ok({"list": records, "total": len(found)})
