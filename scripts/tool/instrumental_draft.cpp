/*
 * Runs the instrumental draft tool. It takes file ids from the argument, or else uploads the
 * release's four materials and shows each upload's bytes on one rewritten line. It then posts the
 * request document and writes a trace of the request and the reply. run picks the path by argument
 * count and passes the resulting ids to create_draft. One session carries every request, and its
 * HTTP client holds a progress hook only while a single upload runs.
 */
#include "tool/instrumental_draft.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <system_error>

#include "common/messages.h"
#include "common/platform.h"
#include "service/endpoints.h"
#include "service/http_client.h"
#include "service/progress_throttle.h"
#include "service/timeouts.h"
#include "service/upload.h"
#include "tool/cli.h"
#include "tool/messages.h"
#include "tool/request_document.h"

namespace gadri::tool {
namespace fs = std::filesystem;

namespace {

// Refuses a status of 400 and above, as the HTTP client words it.
void refuse_error_status(const service::HttpReply& reply) {
    service::raise_for_status(reply);
    if (reply.status >= 600)
        throw service::HttpStatusError(
            reply.status,
            messages::status_refused(reply.status, reply.url.substr(0, reply.url.find('?'))));
}

}  // namespace

std::vector<Material> builtin_materials(const ReleaseProfile& p) {
    fs::path package = p.package_dir();
    // Each name is built as UTF-8 text and converted by path_from_utf8; the audio file lies at
    // package/"{artist}-{title}"/"{title}（{kVersionNote}）.wav".
    const auto name = [](const std::string& utf8) { return platform::path_from_utf8(utf8); };
    return {
        {"audio", package / name(p.artist + "-" + p.title) /
                      name(p.title + "（" + std::string(kVersionNote) + "）.wav")},
        {"cover", package / name(std::string(kCoverFileName))},
        {"lyrics", package / name(std::string(kLyricFileName))},
        {"contract", package / name(p.title + "-" + p.artist + ".pdf")},
    };
}

std::string upload_progress_line(const std::string& role, std::uint64_t sent, std::uint64_t total) {
    auto mib = [](std::uint64_t n) {
        char text[32];
        // Bytes are shown in MiB with one decimal: 1572864 bytes prints 1.5.
        std::snprintf(text, sizeof text, "%.1f", static_cast<double>(n) / (1 << 20));
        return std::string(text);
    };
    // An empty file counts as complete; otherwise the share rounds down, so 1.5 of 24 MiB gives
    // 6%.
    int percent = total == 0 ? 100 : static_cast<int>(sent * 100 / total);
    return messages::uploading(role, mib(sent), mib(total), percent);
}

namespace {

// The bytes of one upload, rewritten in place on one line of `progress`
// a few times a second, and ended with a line break.
class UploadProgressLine {
  public:
    UploadProgressLine(service::HttpClient& http, std::ostream* progress, std::string role,
                       std::uint64_t total)
        : progress_(progress), role_(std::move(role)), total_(total) {
        // Without a progress stream nothing is shown and no hook is installed, so the destructor
        // prints nothing either.
        if (!progress_) return;
        show(0);
        // The hook captures this, so the object must stay where it was built; the throttle lets
        // only some byte counts through to be shown.
        hook_.emplace(http, [this](std::uint64_t sent) {
            if (throttle_.due(sent, total_)) show(sent);
        });
    }
    ~UploadProgressLine() {
        if (progress_) *progress_ << std::endl;
    }

  private:
    // sent is capped at the total, so a count past the size read before the upload never shows
    // above 100%.
    void show(std::uint64_t sent) {
        *progress_ << '\r' << upload_progress_line(role_, std::min(sent, total_), total_)
                   << std::flush;
    }

    std::ostream* progress_;
    std::string role_;
    std::uint64_t total_;
    service::ProgressThrottle throttle_{service::kProgressInterval};
    std::optional<service::ScopedUploadProgress> hook_;  // last: unhooked first
};

}  // namespace

Json upload_builtin_materials(service::ServiceSession& session, const ReleaseProfile& profile,
                              std::ostream& out, std::ostream* progress) {
    Json files = Json::object();
    for (const auto& m : builtin_materials(profile)) {
        std::error_code ec;
        // An error while checking counts as missing; materials uploaded earlier in the loop stay
        // at the service.
        if (!fs::is_regular_file(m.path, ec))
            throw std::runtime_error(messages::material_missing(platform::utf8_of(m.path)));
        const auto& role = service::material_role(m.role);
        std::int64_t id;
        {
            UploadProgressLine line(session.http(), progress, m.role, fs::file_size(m.path, ec));
            id = service::upload_and_register(session, m.path, role.kind, role.file_type,
                                              role.save_type);
        }
        files[m.role] = id;
        out << messages::uploaded(m.role, id) << std::endl;
    }
    return files;
}

Json create_draft(service::ServiceSession& session, const Json& files, std::ostream& out) {
    check_file_ids(files);
    const Settings& s = settings();
    Json request = request_document(release_profile(s), s, files,
                                    platform::local_time_text("%Y-%m-%d %H:%M:%S"));

    // The trace folder is made before the request, so a run that cannot keep a trace stops before
    // any draft is created.
    std::error_code ec;
    fs::create_directories(fs::path(TRACE_DIR), ec);
    if (ec)
        throw std::runtime_error(
            messages::trace_folder_not_made(std::string(TRACE_DIR), ec.message()));
    // The file name has one-second precision and is taken before the request is sent.
    fs::path trace_path =
        fs::path(TRACE_DIR) / ("create-" + platform::local_time_text("%Y%m%d-%H%M%S") + ".json");

    const std::string endpoint(service::endpoints::kAlbumsApi);
    service::HttpReply reply =
        session.post(endpoint, json_text(request, {.ascii_only = true}), service::timeouts::kWrite);
    refuse_error_status(reply);
    // The trace is written only after the body parses as JSON; the parsed body is stored beside
    // the request document and the HTTP status.
    Json body = service::nadiro_json(reply, "POST " + endpoint);

    Json trace = Json::object();
    trace["endpoint"] = endpoint;
    trace["request"] = request;
    trace["response"] = {{"http_status", reply.status}, {"body", body}};
    platform::write_file_owner_only(trace_path, json_text(trace, {.indent = 2}));
    out << messages::trace_saved(platform::utf8_of(trace_path)) << std::endl;
    return body;
}

std::string final_line(const Json& reply) {
    Json line = Json::object();
    for (const char* key : {"code", "message", "data"}) {
        // A reply that is not an object gives null for all three keys.
        auto it = reply.is_object() ? reply.find(key) : reply.end();
        line[key] = it != reply.end() ? *it : Json(nullptr);
    }
    return json_text(line);
}

void run(service::ServiceSession& session, const std::vector<std::string>& args, std::ostream& out,
         std::ostream* progress) {
    // Exactly one argument is read as ids; no arguments, or two or more, upload the materials
    // instead.
    Json files = args.size() == 1 ? file_ids_from_argument(args[0])
                                  : upload_builtin_materials(session, release_profile(settings()),
                                                             out, progress);
    Json reply = create_draft(session, files, out);
    out << final_line(reply) << std::endl;
}

const ReleaseProfile& release_profile(const Settings& s) {
    if (s.release) return *s.release;
    throw SettingsError(common::messages::settings_key_wrong(
        platform::utf8_of(settings_path()), "release",
        messages::no_release_table(platform::utf8_of(example_settings_path()))));
}

}  // namespace gadri::tool
