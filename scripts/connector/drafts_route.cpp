// POST /drafts and GET /draft-status: a release posted by the page becomes a
// draft at once, or as a background job that the page polls.
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "common/errors.h"
#include "common/platform.h"
#include "common/settings.h"
#include "connector/connector.h"
#include "connector/multipart.h"
#include "connector/request_dir.h"
#include "connector/request_target.h"
#include "connector/routes.h"
#include "draft/pipeline.h"

namespace gadri::connector {

namespace {

constexpr const char* kInterface = "POST /drafts";

// The job table: request id -> the job's entry. Entries are replaced whole
// and never changed in place, so a poll can write out the entry it looked up
// after the lock is released. The lock is held for one store or one lookup.
std::map<std::string, std::shared_ptr<const Json>> _draft_jobs;
std::mutex _jobs_lock;

void store_job(const std::string& id, Json entry) {
    auto shared = std::make_shared<const Json>(std::move(entry));
    std::lock_guard lock(_jobs_lock);
    _draft_jobs[id] = std::move(shared);
}

std::shared_ptr<const Json> find_job(const std::string& id) {
    std::lock_guard lock(_jobs_lock);
    auto it = _draft_jobs.find(id);
    return it == _draft_jobs.end() ? nullptr : it->second;
}

Json processing_entry() {
    Json j = Json::object();
    j["status"] = "processing";
    return j;
}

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

void _run_draft_job(const std::string& id, draft::ReleaseFields fields, draft::FormFiles files,
                    RequestDir dir) {
    try {
        auto observer = new_observer();
        Json album_id =
            draft::_do_draft_work(std::move(fields), files, dir.files(), observer.get());
        Json entry = Json::object();
        entry["status"] = "success";
        entry["ok"] = true;
        entry["albumId"] = album_id;
        store_job(id, std::move(entry));
    } catch (const std::exception& e) {
        store_job(id, failed_entry(describe_failure(e, kInterface, 400)));
    }
    dir.remove();
}

}  // namespace

void handle_drafts(Exchange& ex) {
    const Request& req = ex.request();
    if (auto origin = req.header("Origin"); origin && !settings().is_allowed_web_origin(*origin)) {
        const std::string text = "只接受 Gadri 网页的草稿请求";
        ex.respond(403, error_envelope(text, kInterface, 403, text));
        return;
    }
    auto request_id = query_param(req.query, "requestId");
    // Not caught: without its directory the request gets no reply.
    RequestDir dir = RequestDir::make();

    draft::ReleaseFields fields;
    draft::FormFiles files;
    try {
        ParsedForm form = parse_multipart(req, ex.body(), dir.spool());
        fields = release_fields(form.fields);
        files = std::move(form.files);
        if (fields["songName"].empty() || fields["artist"].empty())
            throw std::runtime_error("缺少歌名或艺人");
    } catch (const std::exception& e) {
        dir.remove();
        FailureInfo f = describe_failure(e, kInterface, 400);
        ex.respond(failure_reply_status(f.http_status),
                   error_envelope(f.message, f.interface, f.http_status, f.message));
        return;
    }

    if (request_id) {
        store_job(*request_id, processing_entry());
        try {
            std::thread(_run_draft_job, *request_id, std::move(fields), std::move(files),
                        std::move(dir))
                .detach();
        } catch (const std::system_error& e) {
            // The directory went with the thread's arguments, or goes with
            // `dir` at the end of this handler.
            FailureInfo f{kInterface, 503, std::string("无法启动后台任务：") + e.what()};
            store_job(*request_id, failed_entry(f));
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
        ex.respond(400, plain_failure("缺少 requestId 参数"));
        return;
    }
    std::shared_ptr<const Json> entry = find_job(*request_id);
    if (!entry) {
        ex.respond(404, plain_failure("requestId 不存在或已过期"));
        return;
    }
    ex.respond(200, *entry);
}

}  // namespace gadri::connector
