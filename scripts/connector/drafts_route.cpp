// POST /drafts and GET /draft-status: a release posted by the page becomes a
// draft at once, or as a background job that the page polls.
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "common/errors.h"
#include "common/platform.h"
#include "common/settings.h"
#include "connector/connector.h"
#include "connector/draft_jobs.h"
#include "connector/messages.h"
#include "connector/multipart.h"
#include "connector/request_dir.h"
#include "connector/request_target.h"
#include "connector/routes.h"
#include "draft/pipeline.h"

namespace gadri::connector {

namespace {

constexpr const char* kInterface = "POST /drafts";

Json failed_entry(const FailureInfo& f) {
    Json j = Json::object();
    j["status"] = "error";
    Json body = error_envelope(failure_text(f), f.interface, f.http_status, f.message);
    for (auto it = body.begin(); it != body.end(); ++it) j[it.key()] = it.value();
    return j;
}

// The twelve fields of a draft request; a field sent empty stays empty.
draft::ReleaseFields release_fields(const std::map<std::string, std::string>& form) {
    static const std::pair<const char*, const char*> kFields[] = {
        {"songName", ""}, {"albumName", ""}, {"artist", ""},        {"subtitle", ""},
        {"brand", ""},    {"lyricist", ""},  {"composer", ""},      {"issueRemark", ""},
        {"lyricsMode", ""}, {"selectedArtists", ""}, {"audioCount", "1"}, {"languages", "9"}};
    draft::ReleaseFields fields;
    for (const auto& [name, fallback] : kFields) {
        auto it = form.find(name);
        fields[name] = it == form.end() ? fallback : it->second;
    }
    return fields;
}

// Set before the server serves, read by draft threads only.
DraftObserverFactory _observer_factory;

std::unique_ptr<draft::DraftObserver> new_observer() {
    return _observer_factory ? _observer_factory() : nullptr;
}

// The body of a background job. Its slot in the job table goes when the
// function returns: after the outcome is stored and the folder removed.
void _run_draft_job(JobTable::Slot /*held to the end*/, const std::string& id,
                    draft::ReleaseFields fields, draft::FormFiles files, RequestDir dir) {
    try {
        auto observer = new_observer();
        Json album_id =
            draft::_do_draft_work(std::move(fields), files, dir.files(), observer.get());
        Json entry = Json::object();
        entry["status"] = "success";
        entry["ok"] = true;
        entry["albumId"] = album_id;
        draft_jobs().finish(id, std::move(entry));
    } catch (const std::exception& e) {
        draft_jobs().finish(id, failed_entry(describe_failure(e, kInterface, 400)));
    }
    dir.remove();
}

}  // namespace

void handle_drafts(Exchange& ex) {
    const Request& req = ex.request();
    if (auto origin = req.header("Origin"); origin && !settings().is_allowed_web_origin(*origin)) {
        const std::string text = messages::kOnlyGadriPage;
        ex.respond(403, error_envelope(text, kInterface, 403, text));
        return;
    }
    auto request_id = query_param(req.query, "requestId");
    // A job is bounded before anything of it is read: a refused job leaves
    // no folder and changes no entry.
    if (request_id && request_id_too_long(*request_id)) {
        const std::string text = messages::request_id_too_long(kMaxRequestIdChars);
        ex.respond(400, error_envelope(text, kInterface, 400, text));
        return;
    }
    std::optional<JobTable::Slot> slot =
        request_id ? draft_jobs().reserve() : std::optional<JobTable::Slot>();
    if (request_id && !slot) {
        // The connector is busy, not the request wrong: 503, and the page
        // may send it again once a job has ended.
        const std::string text = messages::too_many_draft_jobs(kMaxRunningJobs);
        ex.respond(503, error_envelope(text, kInterface, 503, text));
        return;
    }
    // Not caught: without its directory the request gets no reply.
    RequestDir dir = RequestDir::make();

    draft::ReleaseFields fields;
    draft::FormFiles files;
    try {
        ParsedForm form = parse_multipart(req, ex.body(), dir.spool());
        fields = release_fields(form.fields);
        files = std::move(form.files);
        if (fields["songName"].empty() || fields["artist"].empty())
            throw std::runtime_error(messages::kSongOrArtistMissing);
    } catch (const std::exception& e) {
        dir.remove();
        FailureInfo f = describe_failure(e, kInterface, 400);
        ex.respond(failure_reply_status(f.http_status),
                   error_envelope(f.message, f.interface, f.http_status, f.message));
        return;
    }

    if (request_id) {
        draft_jobs().start(*request_id);
        try {
            std::thread(_run_draft_job, std::move(*slot), *request_id, std::move(fields),
                        std::move(files), std::move(dir))
                .detach();
        } catch (const std::system_error& e) {
            // The slot and the directory went with the thread's arguments, or
            // go with `slot` and `dir` at the end of this handler.
            FailureInfo f{kInterface, 503, messages::job_not_started(e.what())};
            draft_jobs().finish(*request_id, failed_entry(f));
            ex.respond(failure_reply_status(f.http_status),
                       error_envelope(failure_text(f), f.interface, f.http_status, f.message));
            return;
        }
        Json body = Json::object();
        body["ok"] = true;
        body["status"] = "processing";
        body["requestId"] = *request_id;
        ex.respond(202, body);
        return;
    }

    // Synchronous: the directory goes with `dir`, after the reply, whatever
    // happens.
    Json reply;
    int status = 200;
    try {
        auto observer = new_observer();
        Json album_id =
            draft::_do_draft_work(std::move(fields), files, dir.files(), observer.get());
        reply = Json::object();
        reply["ok"] = true;
        reply["albumId"] = album_id;
    } catch (const std::exception& e) {
        FailureInfo f = describe_failure(e, kInterface, 400);
        status = failure_reply_status(f.http_status);
        reply = error_envelope(failure_text(f), f.interface, f.http_status, f.message);
    }
    ex.respond(status, reply);
}

void set_draft_observer_factory(DraftObserverFactory factory) {
    _observer_factory = std::move(factory);
}

void handle_draft_status(Exchange& ex) {
    auto request_id = query_param(ex.request().query, "requestId");
    if (!request_id) {
        ex.respond(400, plain_failure(messages::kRequestIdMissing));
        return;
    }
    if (request_id_too_long(*request_id)) {
        ex.respond(400, plain_failure(messages::request_id_too_long(kMaxRequestIdChars)));
        return;
    }
    std::shared_ptr<const Json> entry = draft_jobs().find(*request_id);
    if (!entry) {
        ex.respond(404, plain_failure(messages::kRequestIdUnknown));
        return;
    }
    ex.respond(200, *entry);
}

}  // namespace gadri::connector
