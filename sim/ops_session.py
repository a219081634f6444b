"""Landing page and the pending-draft list."""

import json


def register(sim):
    @sim.route("GET", "/legal/index")
    def landing(sim, req):
        from nadiro_sim import Reply
        if req.header("Cookie") != sim.cookie:
            # The service sends strangers to its login page, which has no token.
            raise Reply(200, None, "text/html; charset=utf-8",
                        b"<!doctype html><html><head><title>login</title></head><body></body></html>")
        token = sim.new_token()
        page = ('<!doctype html><html><head><meta charset="utf-8">'
                f'<meta name="csrf-token" content="{token}">'
                '<title>Nadiro</title></head><body></body></html>')
        reply = Reply(200, None, "text/html; charset=utf-8", page.encode("utf-8"))
        # The service sets cookies of its own; clients must not send them back.
        reply.headers = [("Set-Cookie", "nadiro_server_set=1; Path=/")]
        return reply

    @sim.route("GET", "/legal/new-issue/list")
    def pending_list(sim, req):
        sim.check_login(req)
        rows = []
        with sim.lock:
            drafts = sim.data.get("drafts", {})
            for album_id, doc in drafts.items():
                meta = doc.get("_meta", {})
                if req.query.get("tab", "apply") != meta.get("tab", "apply"):
                    continue
                if req.query.get("state", "1") != meta.get("state", "1"):
                    continue
                keyword = req.query.get("keyword")
                name = (doc.get("album") or {}).get("album_name", "")
                if keyword and keyword not in name:
                    continue
                rows.append({"id": int(album_id), "album_name": name})
        rows.sort(key=lambda r: -r["id"])
        page = int(req.query.get("page", "1") or 1)
        limit = int(req.query.get("limit", "20") or 20)
        start = (page - 1) * limit
        return {"code": 0, "status": 0, "message": "success",
                "data": {"list": rows[start:start + limit], "total": len(rows)}}
