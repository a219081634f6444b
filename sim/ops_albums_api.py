"""The second album endpoint, POST /legal/albumsApi (the instrumental draft tool).

Every accepted post is kept in sim.data["albums_api"], in order, as
{"album_id": n, "document": the posted JSON}. Refusals go through the core's
generic faults ("POST /legal/albumsApi": {"refuse": {...}}, "status", "html").
"""

FIRST_ALBUM_ID = 510001


def register(sim):
    from nadiro_sim import Reply

    @sim.on_reset
    def init(sim):
        sim.data["albums_api"] = []

    @sim.route("POST", "/legal/albumsApi")
    def albums_api(sim, req):
        sim.check_login(req)
        doc = req.json()
        if not isinstance(doc, dict):
            raise Reply(200, {"code": 1, "status": 1, "message": "参数错误", "data": None})
        if doc.get("draft") != 1:
            # This stand-in only ever takes drafts: anything else would be a submission.
            raise Reply(200, {"code": 1, "status": 1, "message": "仅接受草稿", "data": None})
        with sim.lock:
            posts = sim.data["albums_api"]
            album_id = FIRST_ALBUM_ID + len(posts)
            posts.append({"album_id": album_id, "document": doc})
        return {"code": 0, "status": 0, "message": "保存成功", "data": {"album_id": album_id}}
