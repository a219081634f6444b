// The health route: the one reply that tells the page whether the connector
// runs and its login to the service holds.
#include <stdexcept>
#include <string>

#include "common/errors.h"
#include "connector/connector.h"
#include "connector/messages.h"
#include "connector/routes.h"
#include "service/draft_api.h"
#include "service/session.h"

namespace gadri::connector {

// GET /health: whether the session that the settings give is accepted by
// the service, asked with a one-row draft listing. A failure is the error
// envelope, with nadiroConnected false after ok.
void handle_health(Exchange& ex) {
    try {
        auto session = service::api_session();
        auto reply = service::list_drafts_for_health(session);
        if (reply.status >= 400 && reply.status <= 599)
            throw ConnectorError(service::kHealthListLabel, messages::kLoginExpired,
                                 static_cast<int>(reply.status));
        Json data = service::nadiro_json(reply, service::kHealthListLabel);
        if (!data.is_object()) throw std::runtime_error(messages::kReplyNotJsonObject);
        if (!service::health_success(data)) {
            std::string message = service::reply_message(data);
            throw ConnectorError(service::kHealthListLabel,
                                 message.empty() ? messages::kCookieRefused : message, 401);
        }
        Json body = Json::object();
        body["ok"] = true;
        body["nadiroConnected"] = true;
        body["mode"] = kMode;
        ex.respond(200, body);
    } catch (const std::exception& e) {
        FailureInfo f = describe_failure(e, "GET /health", 503);
        Json body = Json::object();
        body["ok"] = false;
        body["nadiroConnected"] = false;
        // ok keeps its place; message and error follow.
        body.update(error_envelope(failure_text(f), f.interface, f.http_status, f.message));
        ex.respond(503, body);
    }
}

}  // namespace gadri::connector
