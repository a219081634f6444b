#include "connector/connector.h"
#include "connector/routes.h"

namespace gadri::connector {

// Drafts are not served yet: the paths behave as unknown ones.
void handle_drafts(Exchange& ex) {
    Json body = Json::object();
    body["ok"] = false;
    body["message"] = "Not found";
    ex.respond(404, body);
}

void handle_draft_status(Exchange& ex) {
    Json body = Json::object();
    body["ok"] = true;
    body["mode"] = kMode;
    ex.respond(200, body);
}

}  // namespace gadri::connector
