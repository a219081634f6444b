// The request document: the album table and its one song, section by
// section, from the settings, the file ids and the request time alone.
#include "tool/request_document.h"

#include <stdexcept>
#include <string>
#include <vector>

#include "service/draft_api.h"
#include "tool/messages.h"

namespace gadri::tool {

namespace {

// The roles that check_file_ids demands, in the order it reports them as lacking; "lyrics" stays
// out because it may be absent.
constexpr const char* kRequiredRoles[] = {"audio", "cover", "contract"};

// No lyric file: a lyric id of null, 0 (or false) or empty text.
bool is_missing_id(const Json& id) {
    // Any number equal to zero counts, so 0 and 0.0 both mean no lyric file. True, a nonzero
    // number or non-empty text is taken as an id and must then pass is_id.
    return id.is_null() || (id.is_number() && id.get<double>() == 0.0) ||
           (id.is_boolean() && !id.get<bool>()) ||
           (id.is_string() && id.get_ref<const std::string&>().empty());
}

// Only integers and text are ids: 3.5 or true fails here, so check_file_ids refuses a lyric id of
// true even though is_missing_id let it through.
bool is_id(const Json& id) {
    return id.is_number_integer() || id.is_string();
}

// The lyric id, or null when there is none.
Json lyrics_id(const Json& files) {
    // An absent key and a missing-id value both come back as null, so callers test for one thing
    // to mean no lyrics.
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

// Built fresh on each call and used twice, in the album's singer_data and in the song's
// singer_sources, so both carry the same artist and singer id.
Json singer_object(const ReleaseProfile& p) {
    Json s = Json::object();
    s["singerName"] = p.artist;
    s["tmeSingerId"] = p.singer_id;
    for (const char* key : {"page_q", "page_wy", "page_dy", "page_qs"}) s[key] = "1";
    for (const char* key : {"fans_q", "fans_kg", "fans_dy"}) s[key] = "";
    return s;
}

// Relies on check_file_ids having passed, since files.at("cover") needs the key. Both issued_time
// and online_time take the full request time, not just its date.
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
    // The cover id goes in twice: bare as cover_map_id, and wrapped as {"id": id} under cover.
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

// Takes the full request time for song_issue and song_online, the same value the album table uses
// for its times.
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

// Gets only the date part of the request time, which starts every rights period below.
Json copyright_info(const Json& files, const std::string& date) {
    Json c = Json::object();
    c["id_contract_files"] = id_text(files.at("contract"));
    c["file_complete"] = 1;
    for (const char* right : {"tape", "lyrics", "tune", "performer"})
        c[std::string(right) + "_right"] = 1;
    for (const char* right : {"tape", "lyrics", "tune", "performer"})
        c[std::string(right) + "_right_rate"] = 100;
    // Writes three numbered groups of the same keys, auth_form1 through auth_form3 and so on, each
    // group with identical values.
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
    // Keys are built from the prefix, so the "qs" entry yields qs_auth_start_time and
    // qs_auth_end_time alongside the is_qishui flag.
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
    // With no lyric file this field holds empty text rather than null.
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
    // Without lyrics, lyric_file stays an empty object; with them, it gets the id and the fixed
    // file name.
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

}  // namespace

void check_file_ids(const Json& files) {
    std::vector<std::string> lacking;
    // Every lacking role is gathered first, so a single failure names all of them at once instead
    // of only the first.
    for (const char* role : kRequiredRoles) {
        if (!files.contains(role)) lacking.emplace_back(role);
    }
    if (!lacking.empty()) throw std::runtime_error(messages::file_ids_lacking(lacking));
    auto refuse_unless_id = [](const std::string& role, const Json& id) {
        if (!is_id(id)) throw std::runtime_error(messages::file_id_not_id(role, json_text(id)));
    };
    // Presence was checked before type, so at() cannot miss here.
    for (const char* role : kRequiredRoles) refuse_unless_id(role, files.at(role));
    // Lyrics are checked only when lyrics_id finds a real id: for example, "lyrics": 0 passes,
    // while "lyrics": 2.5 fails.
    if (Json lyrics = lyrics_id(files); !lyrics.is_null()) refuse_unless_id("lyrics", lyrics);
}

Json request_document(const ReleaseProfile& p, const Settings& settings, const Json& files,
                      const std::string& request_time) {
    // The first ten characters of the "%Y-%m-%d %H:%M:%S" form are the date. A shorter string
    // gives all of itself, and an empty one gives an empty date.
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
    // The song list holds exactly this one song.
    doc["songList"] = Json::array({song});
    doc["draft"] = 1;
    return doc;
}

}  // namespace gadri::tool
