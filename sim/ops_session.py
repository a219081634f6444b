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
        # A fault may ask for the page in another charset ("charset") and for
        # a token that ends in characters of its own ("token_suffix").
        fault = getattr(req, "fault", None) or {}
        charset = fault.get("charset", "utf-8")
        token = sim.new_token(fault.get("token_suffix", ""))
        page = (f'<!doctype html><html><head><meta charset="{charset}">'
                f'<meta name="csrf-token" content="{token}">'
                '<title>Nadiro</title></head><body></body></html>')
        reply = Reply(200, None, f"text/html; charset={charset}", page.encode(charset))
        # The service sets cookies of its own; clients must not send them back.
        reply.headers = [("Set-Cookie", "nadiro_server_set=1; Path=/")]
        return reply
