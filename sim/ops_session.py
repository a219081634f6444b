"""The landing page, which hands out the CSRF token of a session.

The pending list lives with the stored drafts in ops_drafts.py.
"""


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
