// The reply bodies that every route shares: the short failure, the error
// envelope, and the status line a failure is answered with. One place, so
// each route's failures read alike to the page.
#include <utility>

#include "connector/routes.h"

namespace gadri::connector {

Json plain_failure(const std::string& message) {
    Json body = Json::object();
    body["ok"] = false;
    body["message"] = message;
    return body;
}

Json error_envelope(const std::string& message, const std::string& interface, int status,
                    const std::string& failure_message) {
    Json body = plain_failure(message);
    Json error = Json::object();
    error["interface"] = interface;
    error["httpStatus"] = status;
    error["message"] = failure_message;
    body["error"] = std::move(error);
    return body;
}

int failure_reply_status(int status) {
    bool bodiless = status < 200 || status == 204 || status == 205 || status == 304;
    return bodiless || status > 599 ? 502 : status;
}

}  // namespace gadri::connector
