#include "connector/connector.h"

#include <algorithm>
#include <iterator>
#include <string_view>
#include <utility>

#include "connector/access_policy.h"
#include "connector/messages.h"
#include "connector/routes.h"

namespace gadri::connector {

namespace {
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

namespace {

void route_get(Exchange& ex) {
    const std::string& path = ex.request().path;
    if (path == "/health") {
        handle_health(ex);
    } else if (path == "/draft-status") {
        handle_draft_status(ex);
    } else if (path == "/artist-search") {
        handle_artist_search(ex);
    } else {
        ex.respond_json_text(200, default_reply_text());
    }
}

void route_post(Exchange& ex) {
    const std::string& path = ex.request().path;
    if (path == "/auth/cookie") {
        handle_auth_cookie(ex);
    } else if (path == "/drafts") {
        handle_drafts(ex);
    } else {
        ex.respond(404, plain_failure(messages::kNotFound));
    }
}

// A preflight, on any path.
void route_options(Exchange& ex) {
    ex.respond_json_text(204, {});
}

// The methods served, each with its routes by path, in the order that
// Access-Control-Allow-Methods lists them. Any other method is refused
// with 501.
struct MethodRoutes {
    std::string_view method;
    void (*route)(Exchange&);
};
constexpr MethodRoutes kMethodRoutes[] = {
    {"GET", route_get},
    {"POST", route_post},
    {"OPTIONS", route_options},
};

std::string served_methods() {
    std::string list;
    for (const MethodRoutes& m : kMethodRoutes) {
        if (!list.empty()) list += ", ";
        list += m.method;
    }
    return list;
}

}  // namespace

void handle_request(Exchange& ex) {
    const Request& req = ex.request();
    const auto served =
        std::find_if(std::begin(kMethodRoutes), std::end(kMethodRoutes),
                     [&](const MethodRoutes& m) { return m.method == req.method; });
    // A method without routes gets the server's own refusal, whatever else
    // the request says.
    if (served == std::end(kMethodRoutes)) {
        ex.refuse(501, messages::kUnsupportedMethod);
        return;
    }
    // A page under a foreign name that resolves to 127.0.0.1 (DNS rebinding)
    // sends its own name as Host: refuse it before any route, preflights
    // included.
    if (!is_local_host(req, ex.local_port())) {
        ex.respond(403, plain_failure(messages::kOnlyLocalHost));
        return;
    }
    served->route(ex);
}

std::shared_ptr<Server> make_server(std::vector<std::string> allowed_web_origins) {
    return std::make_shared<Server>(
        handle_request,
        std::make_shared<CrossOriginHeaders>(std::move(allowed_web_origins), served_methods()));
}

}  // namespace gadri::connector
