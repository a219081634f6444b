#include "connector/connector.h"

#include <utility>

#include "connector/access_policy.h"
#include "connector/routes.h"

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
