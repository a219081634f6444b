#include "connector/connector.h"
#include "connector/routes.h"

namespace gadri::connector {

// Cookie sync is not served yet: the path behaves as an unknown one.
void handle_auth_cookie(Exchange& ex) {
    Json body = Json::object();
    body["ok"] = false;
    body["message"] = "Not found";
    ex.respond(404, body);
}

}  // namespace gadri::connector
