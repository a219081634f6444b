// The connector's request handler: routing by method and exact path (the
// methods served, the 501 for any other, the routes of each), the default
// GET reply and the 404.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "connector/http_server.h"
#include "draft/progress.h"

namespace gadri::connector {

constexpr const char* kMode = "new-issue-draft-only-v9-login-sync";

// Routes one request to its handler. Every handler answers exactly once.
void handle_request(Exchange& ex);

// The connector's HTTP front, not yet bound: every request goes to
// handle_request, and replies carry the cross-origin headers for the web
// origins that `allowed_web_origins` lists.
std::shared_ptr<Server> make_server(std::vector<std::string> allowed_web_origins);

// Makes the observer of one draft run (null: the run is not watched). Each
// run of POST /drafts, at once or as a job, gets its own, on its own thread.
using DraftObserverFactory = std::function<std::unique_ptr<draft::DraftObserver>()>;
// Set once, before the server serves: draft threads read it without a lock.
void set_draft_observer_factory(DraftObserverFactory factory);

}  // namespace gadri::connector
