// Test-only driver: runs the template search, the first-write builder and the
// read-back validation against the service named by the settings, and prints
// the outcome as one line of JSON, so that end-to-end tests can reach code
// that no route of the connector calls on its own.
//
// Reads one JSON request from standard input:
//   {"op": "template"[, "fields": {...}, "fileIds": {...}, "singer": {...}]}
//       -> {"ok": true, "template": ..., "payload": ... (when fields given)}
//   {"op": "validate", "albumId": ..., "audio": [[id, name], ...],
//    "fields": {...}, "vocalLyrics": bool}
//       -> {"ok": true}
//   {"op": "draft", "fields": {...}, "files": {"audio": [[name, path], ...], ...},
//    "observe": bool}
//       -> {"ok": true, "albumId": ..., "events": [...]}: the whole pipeline on
//          copies of the files, with what its observer heard, in order:
//          {"started": name}, {"stage": text, "sent": n, "total": n}, {"finished": true}
// A failure prints {"ok": false, "connectorError": bool, "interface", "httpStatus", "message"}.
#include <iostream>
#include <iterator>

#include "common/errors.h"
#include "common/platform.h"
#include "common/settings.h"
#include "draft/field_rules.h"
#include "draft/pipeline.h"
#include "draft/template.h"
#include "draft/validation.h"
#include "service/digest.h"
#include "service/session.h"
#include "support/scratch_dir.h"

using namespace gadri;

namespace {

draft::ReleaseFields fields_of(const Json& request) {
    draft::ReleaseFields fields;
    if (auto it = request.find("fields"); it != request.end())
        for (auto& [k, v] : it->items()) fields[k] = v.get<std::string>();
    return fields;
}

// Writes down what a run tells its observer.
class Recorder : public draft::DraftObserver {
  public:
    Json events = Json::array();
    void started(const std::string& title) override {
        events.push_back({{"started", title}});
    }
    void progressed(const draft::DraftProgress& p) override {
        events.push_back(
            {{"stage", draft::stage_text(p)}, {"sent", p.bytes_sent}, {"total", p.bytes_total}});
    }
    void finished() override { events.push_back({{"finished", true}}); }
};

Json run_draft(const Json& request) {
    namespace fs = std::filesystem;
    gadri::testing::ScratchDir scratch("draft-driver");
    const fs::path& dir = scratch.path();
    fs::create_directory(dir / "spool");
    fs::create_directory(dir / "files");
    draft::FormFiles files;
    int n = 0;
    for (auto& [role, list] : request.at("files").items())
        for (const Json& f : list) {
            fs::path spool = dir / "spool" / std::to_string(++n);
            fs::copy_file(f.at(1).get<std::string>(), spool);
            // The form reader hands each file over with its MD5; so does
            // the driver.
            service::FileDigest d = service::digest_file(spool);
            files[role].push_back({f.at(0).get<std::string>(), spool, d.size, d.md5, d.part_md5});
        }
    Recorder recorder;
    Json out = Json::object();
    out["ok"] = true;
    out["albumId"] = draft::_do_draft_work(fields_of(request), files, dir / "files",
                                           request.value("observe", false) ? &recorder : nullptr);
    out["events"] = recorder.events;
    return out;
}

Json run(const Json& request) {
    const std::string op = request.at("op").get<std::string>();
    if (op == "draft") return run_draft(request);
    service::ServiceSession session = service::api_session();
    Json out = Json::object();
    out["ok"] = true;
    if (op == "template") {
        draft::DraftModel tmpl = draft::load_create_template(session);
        out["template"] = tmpl;
        if (request.contains("fields")) {
            draft::FileIds ids;
            const Json file_ids = request.value("fileIds", Json::object());
            for (auto& [k, v] : file_ids.items()) ids[k] = v.get<std::int64_t>();
            out["payload"] = draft::create_payload_from_template(
                tmpl, fields_of(request), ids, request.value("singer", Json::object()));
        }
    } else if (op == "validate") {
        draft::AudioList audio;
        for (const Json& a : request.at("audio"))
            audio.push_back({a.at(0).get<std::int64_t>(), a.at(1).get<std::string>()});
        draft::ReleaseFields fields = fields_of(request);
        draft::validate_readback(session, request.at("albumId"), audio, fields,
                                 request.value("vocalLyrics", false), draft::release_brand(fields),
                                 draft::primary_language(draft::field(fields, "languages")));
    } else {
        throw std::invalid_argument("unknown op " + op);
    }
    return out;
}

}  // namespace

int main() {
    service::fix_cookie_file_default();
    try {
        load_process_settings();
        std::string input(std::istreambuf_iterator<char>(std::cin), {});
        std::cout << json_text(run(parse_json(input))) << "\n";
        return 0;
    } catch (const std::exception& e) {
        FailureInfo f = describe_failure(e, "", 0);
        Json out = Json::object();
        out["ok"] = false;
        out["connectorError"] = dynamic_cast<const ConnectorError*>(&e) != nullptr;
        out["interface"] = f.interface;
        out["httpStatus"] = f.http_status;
        out["message"] = f.message;
        std::cout << json_text(out) << "\n";
        return 1;
    }
}
