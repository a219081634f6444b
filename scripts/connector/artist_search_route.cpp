#include "connector/connector.h"
#include "connector/routes.h"

namespace gadri::connector {

// Artist search is not served yet: the path gets the default GET reply.
void handle_artist_search(Exchange& ex) {
    Json body = Json::object();
    body["ok"] = true;
    body["mode"] = kMode;
    ex.respond(200, body);
}

}  // namespace gadri::connector
