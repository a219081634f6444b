// Handlers of the connector's routes, and the reply bodies they share. Each
// handler lives in a file of its own (the shared bodies in replies.cpp); all
// of them answer through Exchange::respond.
#pragma once

#include "connector/http_server.h"

namespace gadri::connector {

void handle_health(Exchange& ex);         // GET /health
void handle_artist_search(Exchange& ex);  // GET /artist-search
void handle_drafts(Exchange& ex);         // POST /drafts
void handle_draft_status(Exchange& ex);   // GET /draft-status
void handle_auth_cookie(Exchange& ex);    // POST /auth/cookie

// The short failure body: ok false and a message.
Json plain_failure(const std::string& message);

// The error envelope of a failure: ok false, the message, and `error` with
// interface, httpStatus and the failure's message.
Json error_envelope(const std::string& message, const std::string& interface, int status,
                    const std::string& failure_message);

// The status line of a failure's reply. A failure carries the service's own
// status where it came from a service reply; a status whose reply has no body
// (1xx, 204, 205, 304), or one outside 100 to 599, cannot carry the error
// envelope, so the page gets 502 instead, the envelope keeping the service's
// status in `httpStatus`.
int failure_reply_status(int status);

}  // namespace gadri::connector
