#include "tool/instrumental_draft.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <system_error>

#include "common/platform.h"
#include "service/draft_api.h"
#include "service/endpoints.h"
#include "service/http_client.h"
#include "service/progress_throttle.h"
#include "service/timeouts.h"
#include "service/upload.h"

namespace gadri::tool {
namespace fs = std::filesystem;

namespace {

constexpr const char* kRequiredRoles[] = {"audio", "cover", "contract"};

// No lyric file: a lyric id of null, 0 (or false) or empty text.
bool is_missing_id(const Json& id) {
    return id.is_null() || (id.is_number() && id.get<double>() == 0.0) ||
           (id.is_boolean() && !id.get<bool>()) ||
           (id.is_string() && id.get_ref<const std::string&>().empty());
}

bool is_id(const Json& id) {
    return id.is_number_integer() || id.is_string();
}

// The lyric id, or null when there is none.
Json lyrics_id(const Json& files) {
    auto it = files.find("lyrics");
    if (it == files.end() || is_missing_id(*it)) return nullptr;
    return *it;
}

// A numeric id as its decimal digits; text stays as it is.
std::string id_text(const Json& id) {
    if (id.is_string()) return id.get<std::string>();
    return json_text(id);
}

// {"id": id}
Json with_id(const Json& id) {
    Json o = Json::object();
    o["id"] = id;
    return o;
}

Json singer_object(const ReleaseProfile& p) {
    Json s = Json::object();
    s["singerName"] = p.artist;
    s["tmeSingerId"] = p.singer_id;
    for (const char* key : {"page_q", "page_wy", "page_dy", "page_qs"}) s[key] = "1";
    for (const char* key : {"fans_q", "fans_kg", "fans_dy"}) s[key] = "";
    return s;
}

Json album_table(const ReleaseProfile& p, const Settings& settings, const Json& files,
                 const std::string& now) {
    Json a = Json::object();
    a["album_id"] = "0";
    a["subject_no"] = settings.subject_no;
    a["brand_id"] = std::to_string(settings.brand_id);
    a["brand_show_name"] = kBrand;
    a["album_name"] = p.title;
    a["singer"] = p.artist;
    a["album_version"] = "";
    a["album_type"] = "10";
    a["album_area"] = "1";
    a["language"] = "9";
    a["issued_time"] = now;
    a["online_time"] = now;
    a["first_genre"] = "15";
    a["second_genre"] = 1510;
    a["cover_map_id"] = files.at("cover");
    a["cover"] = with_id(files.at("cover"));
    Json singer_info = Json::object();
    singer_info["singer_id"] = p.singer_id;
    singer_info["singer_name"] = p.artist;
    for (const char* key :
         {"qq_music_homepage", "wangyi_homepage", "douyin_homepage", "qishui_homepage"})
        singer_info[key] = "1";
    a["singer_info"] = Json::array({singer_info});
    a["singer_data"] = Json::array({singer_object(p)});
    a["is_wangyi"] = 1;
    a["is_douyin"] = 1;
    a["is_kuaishou"] = 1;
    return a;
}

Json base_info(const ReleaseProfile& p, const Settings& settings, const std::string& now) {
    Json b = Json::object();
    b["subject_no"] = settings.subject_no;
    b["apply_id"] = 0;
    b["song_name"] = p.title;
    b["version"] = 1;
    b["song_version"] = kVersionNote;
    b["song_language"] = "9";
    b["song_issue"] = now;
    b["song_online"] = now;
    b["song_first_genre"] = "15";
    b["song_second_genre"] = 1510;
    b["pay_pattern"] = "1";
    b["ad_flag"] = "2";
    b["is_accom"] = 0;
    b["singer_sources"] = Json::array({singer_object(p)});
    return b;
}

Json copyright_info(const Json& files, const std::string& date) {
    Json c = Json::object();
    c["id_contract_files"] = id_text(files.at("contract"));
    c["file_complete"] = 1;
    for (const char* right : {"tape", "lyrics", "tune", "performer"})
        c[std::string(right) + "_right"] = 1;
    for (const char* right : {"tape", "lyrics", "tune", "performer"})
        c[std::string(right) + "_right_rate"] = 100;
    for (int k = 1; k <= 3; ++k) {
        std::string n = std::to_string(k);
        c["auth_form" + n] = 3;
        c["copyright_start_time" + n] = date;
        c["copyright_end_time" + n] = service::kCopyrightEndDate;
        c["auth_area" + n] = 0;
        c["lyrics_rights_flag" + n] = 1;
        c["auth_relationship" + n] = 1;
        c["original_copyright_name" + n] = kBrand;
    }
    struct Platform {
        const char* flag;
        const char* prefix;
    };
    for (auto [flag, prefix] : {Platform{"is_wangyi", "wyy"}, Platform{"is_qishui", "qs"},
                                Platform{"is_douyin", "dy"}, Platform{"is_kuaishou", "ks"}}) {
        c[flag] = 1;
        c[std::string(prefix) + "_auth_start_time"] = date;
        c[std::string(prefix) + "_auth_end_time"] = "2026-12-31 00:00:00";
    }
    return c;
}

Json material_info(const ReleaseProfile& p, const Json& files) {
    Json m = Json::object();
    m["lyricist"] = Json::array({p.artist});
    m["composer"] = Json::array({p.artist});
    m["planer"] = Json::array({kBrand});
    m["id_file_11"] = files.at("audio");
    Json lyrics = lyrics_id(files);
    m["id_file_3"] = lyrics.is_null() ? Json("") : lyrics;
    return m;
}

Json style_info() {
    Json s = Json::object();
    s["tag_language"] = Json::array({136});
    s["tag_speed"] = nullptr;
    s["tag_strength"] = 0;
    s["tag_role"] = 0;
    s["tag_adapter"] = Json::array({0});
    s["tag_style"] = Json::array({38});
    s["tag_feeling"] = Json::array({2});
    for (const char* key : {"tag_theme", "tag_scene", "tag_vertical"}) s[key] = Json::array({0});
    return s;
}

Json other_info(const Json& files) {
    Json o = Json::object();
    o["project"] = Json::object();
    o["audio"] = with_id(files.at("audio"));
    o["audio_accom"] = Json::object();
    o["audio_accom_no"] = Json::object();
    Json lyric_file = Json::object();
    if (Json lyrics = lyrics_id(files); !lyrics.is_null()) {
        lyric_file["id"] = lyrics;
        lyric_file["name"] = kLyricFileName;
    }
    o["lyric_file"] = lyric_file;
    o["cover_source"] = Json::object();
    o["contract_files"] = Json::array({with_id(files.at("contract"))});
    o["part_main_files"] = Json::array();
    o["ks_part_files"] = Json::array();
    o["is_new"] = 0;
    for (const char* key : {"id_copyright_file_1", "id_copyright_file_2", "id_copyright_file_3"})
        o[key] = Json::object();
    o["updated_at"] = "";
    o["qy_url"] = "";
    o["song_id"] = 0;
    return o;
}

// Refuses a status of 400 and above, as the HTTP client words it.
void refuse_error_status(const service::HttpReply& reply) {
    service::raise_for_status(reply);
    if (reply.status >= 600)
        throw service::HttpStatusError(
            reply.status, std::to_string(reply.status) +
                              " Error for url: " + reply.url.substr(0, reply.url.find('?')));
}

}  // namespace

std::vector<Material> builtin_materials(const ReleaseProfile& p) {
    fs::path package = p.package_dir();
    const auto name = [](const std::string& utf8) { return platform::path_from_utf8(utf8); };
    return {
        {"audio", package / name(p.artist + "-" + p.title) /
                      name(p.title + "（" + std::string(kVersionNote) + "）.wav")},
        {"cover", package / name(std::string(kCoverFileName))},
        {"lyrics", package / name(std::string(kLyricFileName))},
        {"contract", package / name(p.title + "-" + p.artist + ".pdf")},
    };
}

bool is_true(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return false;
        case Json::value_t::boolean:
            return value.get<bool>();
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float:
            return value.get<double>() != 0.0;
        case Json::value_t::string:
            return !value.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object:
            return !value.empty();
        default:
            return true;
    }
}

Json file_ids_from_argument(std::string_view argument) {
    Json files;
    try {
        files = parse_json(argument);
    } catch (const JsonTooDeep& e) {
        throw std::runtime_error(std::string("命令行参数无效：") + e.what());
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("命令行参数不是 JSON：") + e.what());
    }
    if (!files.is_object())
        throw std::runtime_error("命令行参数不是 JSON 对象（应为按物料角色给出的文件编号）");
    if (auto it = files.find("skip_lyrics"); it != files.end()) {
        bool skip = is_true(*it);
        files.erase(it);
        if (skip) files.erase("lyrics");
    }
    return files;
}

void check_file_ids(const Json& files) {
    std::string lacking;
    for (const char* role : kRequiredRoles) {
        if (!files.contains(role)) lacking += (lacking.empty() ? "" : "、") + std::string(role);
    }
    if (!lacking.empty()) throw std::runtime_error("文件编号缺少必需的物料：" + lacking);
    auto refuse_unless_id = [](const std::string& role, const Json& id) {
        if (!is_id(id))
            throw std::runtime_error("文件编号 " + role + " 应为整数或文本：" + json_text(id));
    };
    for (const char* role : kRequiredRoles) refuse_unless_id(role, files.at(role));
    if (Json lyrics = lyrics_id(files); !lyrics.is_null()) refuse_unless_id("lyrics", lyrics);
}

Json request_document(const ReleaseProfile& p, const Settings& settings, const Json& files,
                      const std::string& request_time) {
    const std::string date = request_time.substr(0, 10);
    Json song = Json::object();
    song["baseInfo"] = base_info(p, settings, request_time);
    song["resourceInfo"] = {{"need_fans", 0}};
    song["copyrightInfo"] = copyright_info(files, date);
    song["materialInfo"] = material_info(p, files);
    song["styleInfo"] = style_info();
    song["other"] = other_info(files);
    song["approval"] = Json::array();
    song["ext"] = {{"song_id", 0}};

    Json doc = Json::object();
    doc["from"] = 0;
    doc["type"] = 1;
    doc["album"] = album_table(p, settings, files, request_time);
    doc["songList"] = Json::array({song});
    doc["draft"] = 1;
    return doc;
}

std::string upload_progress_line(const std::string& role, std::uint64_t sent, std::uint64_t total) {
    auto mib = [](std::uint64_t n) {
        char text[32];
        std::snprintf(text, sizeof text, "%.1f", static_cast<double>(n) / (1 << 20));
        return std::string(text);
    };
    int percent = total == 0 ? 100 : static_cast<int>(sent * 100 / total);
    return "上传 " + role + "：" + mib(sent) + " / " + mib(total) + " MiB（" +
           std::to_string(percent) + "%）";
}

namespace {

// The bytes of one upload, rewritten in place on one line of `progress`
// a few times a second, and ended with a line break.
class UploadProgressLine {
  public:
    UploadProgressLine(service::HttpClient& http, std::ostream* progress, std::string role,
                       std::uint64_t total)
        : progress_(progress), role_(std::move(role)), total_(total) {
        if (!progress_) return;
        show(0);
        hook_.emplace(http, [this](std::uint64_t sent) {
            if (throttle_.due(sent, total_)) show(sent);
        });
    }
    ~UploadProgressLine() {
        if (progress_) *progress_ << std::endl;
    }

  private:
    void show(std::uint64_t sent) {
        *progress_ << '\r' << upload_progress_line(role_, std::min(sent, total_), total_)
                   << std::flush;
    }

    std::ostream* progress_;
    std::string role_;
    std::uint64_t total_;
    service::ProgressThrottle throttle_{std::chrono::milliseconds(100)};
    std::optional<service::ScopedUploadProgress> hook_;  // last: unhooked first
};

}  // namespace

Json upload_builtin_materials(service::ServiceSession& session, const ReleaseProfile& profile,
                              std::ostream& out, std::ostream* progress) {
    Json files = Json::object();
    for (const auto& m : builtin_materials(profile)) {
        std::error_code ec;
        if (!fs::is_regular_file(m.path, ec))
            throw std::runtime_error("缺少物料：" + platform::utf8_of(m.path));
        const auto& role = service::material_role(m.role);
        std::int64_t id;
        {
            UploadProgressLine line(session.http(), progress, m.role, fs::file_size(m.path, ec));
            id = service::upload_and_register(session, m.path, role.kind, role.file_type,
                                              role.save_type);
        }
        files[m.role] = id;
        out << "已上传并登记：" << m.role << "（file_id=" << id << "）" << std::endl;
    }
    return files;
}

Json create_draft(service::ServiceSession& session, const Json& files, std::ostream& out) {
    check_file_ids(files);
    const Settings& s = settings();
    Json request = request_document(release_profile(s), s, files,
                                    platform::local_time_text("%Y-%m-%d %H:%M:%S"));

    std::error_code ec;
    fs::create_directories(fs::path(TRACE_DIR), ec);
    if (ec)
        throw std::runtime_error("无法创建诊断轨迹文件夹 " + std::string(TRACE_DIR) + "：" +
                                 ec.message());
    fs::path trace_path =
        fs::path(TRACE_DIR) / ("create-" + platform::local_time_text("%Y%m%d-%H%M%S") + ".json");

    const std::string endpoint(service::endpoints::kAlbumsApi);
    service::HttpReply reply =
        session.post(endpoint, json_text(request, {.ascii_only = true}), service::timeouts::kWrite);
    refuse_error_status(reply);
    Json body = service::nadiro_json(reply, "POST " + endpoint);

    Json trace = Json::object();
    trace["endpoint"] = endpoint;
    trace["request"] = request;
    trace["response"] = {{"http_status", reply.status}, {"body", body}};
    platform::write_file_owner_only(trace_path, json_text(trace, {.indent = 2}));
    out << "诊断轨迹已保存：" << platform::utf8_of(trace_path) << std::endl;
    return body;
}

std::string final_line(const Json& reply) {
    Json line = Json::object();
    for (const char* key : {"code", "message", "data"}) {
        auto it = reply.is_object() ? reply.find(key) : reply.end();
        line[key] = it != reply.end() ? *it : Json(nullptr);
    }
    return json_text(line);
}

void run(service::ServiceSession& session, const std::vector<std::string>& args, std::ostream& out,
         std::ostream* progress) {
    Json files = args.size() == 1 ? file_ids_from_argument(args[0])
                                  : upload_builtin_materials(session, release_profile(settings()),
                                                             out, progress);
    Json reply = create_draft(session, files, out);
    out << final_line(reply) << std::endl;
}

const ReleaseProfile& release_profile(const Settings& s) {
    if (s.release) return *s.release;
    throw SettingsError("settings file " + platform::utf8_of(settings_path()) +
                        ": key 'release': no [release] table; the tool creates the release that it "
                        "names (artist, singer_id, title, package), see " +
                        platform::utf8_of(example_settings_path()));
}

std::string usage(const Settings& s) {
    std::string text =
        "用法：\n"
        "  nadiro_create_instrumental_draft\n"
        "      上传内置发行的四个物料并登记，再创建纯音乐草稿。";
    if (s.release) {
        text += "物料依次为：\n";
        for (const auto& m : builtin_materials(*s.release))
            text +=
                "        " + m.role + std::string(10 - m.role.size(), ' ') + platform::utf8_of(m.path) + "\n";
    } else {
        text +=
            "\n      设置文件中还没有 [release] 表，本工具不会运行；写法见示例文件：\n        " +
            platform::utf8_of(example_settings_path()) + "\n";
    }
    text +=
        "  nadiro_create_instrumental_draft '{\"audio\": 1, \"cover\": 2, \"lyrics\": 3, "
        "\"contract\": 4}'\n"
        "      不上传文件，用已登记的文件编号创建草稿。audio、cover、contract 必填，lyrics 可选；\n"
        "      \"skip_lyrics\": true 表示不用 "
        "lyrics。给出两个及以上参数时忽略参数，按第一种方式运行。\n"
        "  nadiro_create_instrumental_draft --help\n"
        "      显示本说明。\n"
        "\n"
        "只保存为草稿，从不提交审核。每次的请求与服务的回复保存在当前目录下的\n" +
        std::string(TRACE_DIR) +
        "/create-{时间}.json。\n"
        "发行资料（艺人、艺人编号、标题、物料文件夹）在设置文件的 [release] 表中：\n"
        "  " +
        platform::utf8_of(settings_path()) + "\n";
    return text;
}

}  // namespace gadri::tool
