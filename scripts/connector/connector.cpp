#include "connector/connector.h"

#include <utility>

#include "common/errors.h"
#include "connector/access_policy.h"
#include "connector/routes.h"
#include "service/draft_api.h"
#include "service/session.h"

namespace gadri::connector {

namespace {
constexpr const char* kForeignHostMessage = "只接受发往 127.0.0.1 或 localhost 的本机请求";

// The default GET reply never changes: write its text once.
const std::string& default_reply_text() {
    static const std::string text = [] {
        Json body = Json::object();
        body["ok"] = true;
        body["mode"] = kMode;
        return json_text(body);
    }();
    return text;
}
}  // namespace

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

void handle_health(Exchange& ex) {
    try {
        auto session = service::api_session();
        auto reply = service::list_drafts_for_health(session);
        if (reply.status >= 400 && reply.status <= 599)
            throw ConnectorError(service::kHealthListLabel, "Nadiro 登录状态失效",
                                 static_cast<int>(reply.status));
        Json data = service::nadiro_json(reply, service::kHealthListLabel);
        if (!data.is_object()) throw std::runtime_error("接口返回的 JSON 不是对象");
        if (!service::health_success(data)) {
            std::string message = service::reply_message(data);
            throw ConnectorError(service::kHealthListLabel,
                                 message.empty() ? "Nadiro 拒绝 Cookie" : message, 401);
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
        body["message"] = failure_text(f);
        Json error = Json::object();
        error["interface"] = f.interface;
        error["httpStatus"] = f.http_status;
        error["message"] = f.message;
        body["error"] = std::move(error);
        ex.respond(503, body);
    }
}

void handle_request(Exchange& ex) {
    const Request& req = ex.request();
    // A page under a foreign name that resolves to 127.0.0.1 (DNS rebinding)
    // sends its own name as Host: refuse it before any route, preflights
    // included.
    if (!is_local_host(req, ex.local_port())) {
        ex.respond(403, plain_failure(kForeignHostMessage));
    } else if (req.method == "OPTIONS") {
        ex.respond_json_text(204, {});
    } else if (req.method == "GET") {
        if (req.path == "/health") {
            handle_health(ex);
        } else if (req.path == "/draft-status") {
            handle_draft_status(ex);
        } else if (req.path == "/artist-search") {
            handle_artist_search(ex);
        } else {
            ex.respond_json_text(200, default_reply_text());
        }
    } else if (req.method == "POST") {
        if (req.path == "/auth/cookie") {
            handle_auth_cookie(ex);
        } else if (req.path == "/drafts") {
            handle_drafts(ex);
        } else {
            ex.respond(404, plain_failure("Not found"));
        }
    }
}

std::shared_ptr<Server> make_server(std::vector<std::string> allowed_web_origins) {
    return std::make_shared<Server>(
        handle_request, std::make_shared<CrossOriginHeaders>(std::move(allowed_web_origins)));
}

std::string start_line(int port) {
    return "Gadri Nadiro connector listening on http://127.0.0.1:" + std::to_string(port) +
           " (new-issue draft only)";
}

}  // namespace gadri::connector
