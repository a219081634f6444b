#include "common/errors.h"
#include "common/unicode.h"
#include "connector/connector.h"
#include "connector/messages.h"
#include "connector/request_target.h"
#include "connector/routes.h"
#include "draft/artists.h"
#include "service/session.h"

namespace gadri::connector {

// GET /artist-search?name=...: every artist that the service lists for one
// name, namesakes included, for the user to choose from. Failures are
// answered with the failure's status (503 when it carries none) and a body
// without an `error` object.
void handle_artist_search(Exchange& ex) {
    std::string name = trim(query_param(ex.request().query, "name").value_or(""));
    if (name.empty()) {
        ex.respond(400, plain_failure(messages::kArtistNameMissing));
        return;
    }
    try {
        service::ServiceSession session = service::api_session();
        std::vector<draft::SingerValue> candidates = draft::nadiro_singer_candidates(session, name);
        Json body = Json::object();
        body["ok"] = true;
        body["requestedName"] = name;
        body["candidates"] = Json(std::move(candidates));
        ex.respond(200, body);
    } catch (const std::exception& e) {
        FailureInfo f = describe_failure(e, "GET /artist-search", 503);
        ex.respond(failure_reply_status(f.http_status), plain_failure(failure_text(f)));
    }
}

}  // namespace gadri::connector
