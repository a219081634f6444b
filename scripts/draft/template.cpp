/*
 * Builds the document that a new draft is created from. load_create_template takes the first
 * stored draft that can serve as a template, trying the configured ids and then the pending list's
 * ids, each distinct id once, and otherwise falls back to a built-in model of an empty draft.
 * create_payload_from_template checks the template's shape, copies it, keeps one song, strips the
 * template's own identity keys and writes the release's fields. It then sets the draft envelope.
 */
#include "draft/template.h"

#include <optional>
#include <set>
#include <stdexcept>

#include "common/settings.h"
#include "draft/field_rules.h"
#include "draft/messages.h"
#include "draft/values.h"
#include "service/draft_api.h"

namespace gadri::draft {
namespace {

// The template candidates: the newest drafts awaiting submission.
constexpr int kTemplateListLimit = 100;
// Written both into the built-in model album and into every payload's album.
constexpr const char* kIntroduction = "新歌上线，欢迎收听";

// Ids of the stored empty draft that the built-in model copies.
constexpr std::int64_t kModelSongId = 20831124;
constexpr std::int64_t kModelOriginsId = 576060;
constexpr std::int64_t kModelAudioFileId = 3601642;
constexpr std::int64_t kModelLyricFileId = 3601670;

// Erased from the copied album so that the new draft takes none of the template's ids, owners,
// timestamps, approval data, brand, subject or cover.
constexpr const char* kAlbumIdentityKeys[] = {
    "id",          "company_id",      "user_id",    "global_id",  "master_id",
    "approval_id", "approval_reason", "created_at", "updated_at", "user",
    "brand",       "subject",         "cover"};
// Erased from the kept song for the same reason, including its album link and accompaniment song.
constexpr const char* kSongIdentityKeys[] = {
    "id",           "user_id",    "company_id",      "album_id",
    "open_song_id", "global_id",  "approval_reason", "issue_song_id",
    "user",         "accom_song", "project"};
constexpr const char* kSectionKeys[] = {"recording", "lyrics", "composing"};

Json copyright_section(std::int64_t id, int type) {
    const Json one_in_recording = type == 1 ? Json(1) : Json(nullptr);
    Json s = Json::object();
    s["copyright_start_time"] = nullptr;
    s["copyright_end_time"] = service::kCopyrightEndDate;
    s["auth_area"] = 0;
    s["auth_form"] = one_in_recording;
    s["auth_relationship"] = one_in_recording;
    s["first_period_day"] = nullptr;
    s["exclusive_rights_protection"] = nullptr;
    s["first_rights_protection"] = nullptr;
    s["lyrics_share"] = nullptr;
    s["rights_flag"] = one_in_recording;
    s["copyright_map_id"] = nullptr;
    s["copyright_mate_id"] = nullptr;
    s["can_cover"] = 2;
    s["can_cover_conditions"] = nullptr;
    s["original_copyright_name"] = settings().default_brand;
    s["id"] = id;
    s["issue_song_id"] = kModelSongId;
    s["type"] = type;
    return s;
}

// Lyrics rights are all 0. Tune, performer and tape rights each get right 2, type 1 and rate 100,
// with no date.
Json model_origins() {
    Json o = Json::object();
    o["id"] = kModelOriginsId;
    o["issue_song_id"] = kModelSongId;
    o["lyrics_right"] = 0;
    o["lyrics_right_date"] = nullptr;
    o["lyrics_right_type"] = 0;
    o["lyrics_right_rate"] = 0;
    for (const char* right : {"tune", "performer", "tape"}) {
        std::string r = right;
        o[r + "_right"] = 2;
        o[r + "_right_date"] = nullptr;
        o[r + "_right_type"] = 1;
        o[r + "_right_rate"] = 100;
    }
    return o;
}

// The album of the built-in model, with the subject number and default brand from settings. Its
// name and singer stay empty here and are filled by the payload.
Json model_album() {
    const Settings& s = settings();
    Json a = Json::object();
    a["album_name"] = "";
    a["subject_no"] = s.subject_no;
    a["brand_id"] = nullptr;
    a["singer"] = "";
    a["album_type"] = "single";
    a["status"] = "DRAFT";
    a["album_area"] = 1;
    a["language"] = 9;
    a["cover_map_id"] = nullptr;
    a["brand_show_name"] = s.default_brand;
    a["issued_time"] = nullptr;
    a["online_time"] = nullptr;
    a["issue_remark"] = nullptr;
    a["from"] = "legal";
    a["introduction"] = kIntroduction;
    a["first_genre"] = 2;
    a["second_genre"] = 226;
    a["stamper"] = nullptr;
    a["tme_singers"] = Json::array();
    return a;
}

Json model_song() {
    Json g = Json::object();
    g["id"] = kModelSongId;
    g["subject_no"] = settings().subject_no;
    g["name"] = "";
    g["project_id"] = nullptr;
    g["subtitle"] = nullptr;
    g["version"] = 1;
    g["version_note"] = "";
    g["language"] = 9;
    g["issued_time"] = nullptr;
    g["online_time"] = nullptr;
    g["first_genre"] = 2;
    g["second_genre"] = 226;
    g["status"] = "DRAFT";
    g["singer"] = "";
    g["batch_no"] = nullptr;
    g["pay_pattern"] = 3;
    g["ad_flag"] = 1;
    g["has_accom"] = 1;
    g["is_ai"] = 0;
    g["issue_other_plats"] = nullptr;
    g["accom_version_note"] = "伴奏";
    g["stamper"] = nullptr;
    g["brand_id"] = nullptr;
    g["need_fans"] = 0;
    g["lyric_type"] = 1;
    g["accom_lyric_sync"] = 1;
    g["audio_file_id"] = kModelAudioFileId;
    g["txt_file_id"] = kModelLyricFileId;
    g["lyric_file_id"] = nullptr;
    g["lyric_accom_file_id"] = nullptr;
    g["lyric_trans_file"] = nullptr;
    g["lyric_trans_accom_file"] = nullptr;
    g["accom_audio_file_id"] = nullptr;
    g["accom_no_file_id"] = nullptr;
    g["contract_files_id"] = nullptr;
    g["contract_complete"] = 0;
    g["contract_remark"] = nullptr;
    for (const char* key :
         {"lyricist", "composer", "arranger", "producer", "planer", "tme_singers"})
        g[key] = Json::array();
    g["origins"] = model_origins();
    g["recording"] = copyright_section(1729200, 1);
    g["lyrics"] = copyright_section(1729201, 2);
    g["composing"] = copyright_section(1729202, 3);
    g["platforms"] = Json::array();
    return g;
}

// `data` of a reply that must be an object; empty counts as an empty object.
Json reply_data(const Json& reply, const char* what) {
    // The shape is checked before any success flag, so a reply that is not an object throws even
    // when the service reports a failure.
    if (!reply.is_object()) throw std::runtime_error(messages::reply_not_object(what));
    const Json* data = member(reply, "data");
    if (is_empty_value(data)) return Json::object();
    if (!data->is_object()) throw std::runtime_error(messages::reply_data_not_object(what));
    return *data;
}

// The ids of the pending list, in list order and in the service's JSON type.
std::vector<Json> listed_ids(service::ServiceSession& session) {
    return template_ids_from_list(service::list_drafts(session, kTemplateListLimit));
}

// The stored draft of `id` when it can serve as a template.
std::optional<Json> readable_template(service::ServiceSession& session, const std::string& id) {
    return template_from_detail(service::read_draft(session, id));
}

template <size_t N>
void erase_keys(Json& object, const char* const (&keys)[N]) {
    for (const char* key : keys) object.erase(key);
}

// A role with no uploaded file gives JSON null rather than leaving the key out.
Json optional_id(const FileIds& ids, const char* role) {
    auto it = ids.find(role);
    return it == ids.end() ? Json(nullptr) : Json(it->second);
}

}  // namespace

// A reply without a list gives no ids, and so does empty data. A list that is not an array, or any
// row that is not an object, throws. Rows whose id is empty are skipped, and the order is kept.
std::vector<Json> template_ids_from_list(const Json& reply) {
    Json data = reply_data(reply, messages::kDraftList);
    const Json* rows = member(data, "list");
    std::vector<Json> ids;
    if (rows == nullptr) return ids;
    if (!rows->is_array()) throw std::runtime_error(messages::kDraftListNotList);
    for (const Json& row : *rows) {
        if (!row.is_object()) throw std::runtime_error(messages::kDraftListRowNotObject);
        const Json* id = member(row, "id");
        if (!is_empty_value(id)) ids.push_back(*id);
    }
    return ids;
}

std::optional<DraftModel> template_from_detail(const Json& parsed) {
    Json data = reply_data(parsed, messages::kDraftDetail);
    // A well-formed but failed reply is not an error here. It only rules this draft out as a
    // template.
    if (!service::common_success(parsed)) return std::nullopt;
    const Json* album = member(data, "album");
    const Json* songs = member(data, "songList");
    // A non-empty album or song list of another shape could not be built on.
    if (is_empty_value(album) || !album->is_object()) return std::nullopt;
    if (is_empty_value(songs) || !songs->is_array()) return std::nullopt;
    // The whole data object is returned, so the template keeps any other top-level keys the detail
    // held.
    return data;
}

// Overwrites these keys whatever the template carried, including its groupList.
void set_draft_envelope(DraftModel& doc) {
    doc["from"] = "legal";
    doc["draft"] = 1;
    doc["is_manager"] = 1;
    doc["tag"] = "manage";
    doc["scene"] = "all";
    doc["songs_del"] = Json::array();
    doc["singer_sources"] = Json::array();
    doc["groupList"] = Json::array();
}

// Has the same shape that create_payload_from_template checks: an album object and one song with
// all three sections.
DraftModel fallback_create_template() {
    DraftModel doc = Json::object();
    doc["album"] = model_album();
    doc["songList"] = Json::array({model_song()});
    doc["groupList"] = Json::array();
    return doc;
}

// The configured ids come first, then every id of the pending list. The list is fetched even when
// a configured id turns out to be usable.
DraftModel load_create_template(service::ServiceSession& session) {
    std::vector<Json> candidates;
    for (std::int64_t id : settings().create_template_ids) candidates.emplace_back(id);
    for (Json& id : listed_ids(session)) candidates.push_back(std::move(id));

    std::set<std::string> seen;
    for (const Json& candidate : candidates) {
        std::string id = text_form(candidate);
        // Duplicates are judged by text form, so an id given both in settings and by the list is
        // read only once.
        if (!seen.insert(id).second) continue;
        // The first candidate whose detail passes template_from_detail wins. A malformed reply
        // throws and ends the load instead of moving on to the next id.
        if (std::optional<Json> found = readable_template(session, id)) return std::move(*found);
    }
    return fallback_create_template();
}

DraftModel create_payload_from_template(const DraftModel& tmpl, const ReleaseFields& fields,
                                        const FileIds& file_ids, const SingerValue& singer) {
    const Json* album_in = member(tmpl, "album");
    const Json* songs_in = member(tmpl, "songList");
    // All shape checks run before anything is copied, so a failing template changes nothing.
    if (album_in == nullptr || !album_in->is_object())
        throw std::runtime_error(messages::kTemplateLacksAlbum);
    if (songs_in == nullptr || !songs_in->is_array() || songs_in->empty() ||
        !songs_in->front().is_object())
        throw std::runtime_error(messages::kTemplateLacksSongs);
    for (const char* section : kSectionKeys) {
        const Json* s = member(songs_in->front(), section);
        if (s == nullptr || !s->is_object())
            throw std::runtime_error(messages::template_song_lacks_section(section));
    }

    DraftModel doc = tmpl;
    Json& songs = doc["songList"];
    // Only the template's first song is kept. For example, a template with three songs yields one.
    songs.erase(songs.begin() + 1, songs.end());
    Json& album = doc["album"];
    Json& song = songs[0];
    erase_keys(album, kAlbumIdentityKeys);
    erase_keys(song, kSongIdentityKeys);

    const Settings& s = settings();
    const std::string artist = field(fields, "artist");
    const std::string title = field(fields, "songName");
    const std::string album_name = field(fields, "albumName");
    const std::string remark = field(fields, "issueRemark");
    const std::int64_t language = primary_language(field(fields, "languages"));
    const std::string brand = release_brand(fields);
    const Json singers = Json::array({singer});

    // An empty album name falls back to the song title, as release_title does for the window.
    album["album_name"] = album_name.empty() ? title : album_name;
    album["singer"] = artist;
    album["subject_no"] = s.subject_no;
    album["brand_show_name"] = brand;
    album["brand_id"] = s.brand_id;
    album["album_type"] = album_type_for_audio_count(field(fields, "audioCount"));
    album["language"] = language;
    album["cover_map_id"] = optional_id(file_ids, "cover");
    album["introduction"] = kIntroduction;
    // An empty remark is sent as null, not as an empty string.
    album["issue_remark"] = remark.empty() ? Json(nullptr) : Json(remark);
    album["status"] = "DRAFT";
    album["tme_singers"] = singers;

    auto contract = file_ids.find("contract");
    song["name"] = title;
    song["version_note"] = field(fields, "subtitle");
    song["singer"] = artist;
    song["language"] = language;
    song["status"] = "DRAFT";
    song["pay_pattern"] = 3;
    song["ad_flag"] = 1;
    song["need_fans"] = 0;
    song["has_accom"] = 0;
    song["accom_version_note"] = "";
    // Takes the first audio file's id.
    song["audio_file_id"] = optional_id(file_ids, "audio");
    song["txt_file_id"] = optional_id(file_ids, "lyrics");
    // Without a lyric file, txt_file_id is null and lyric_type is 0.
    song["lyric_type"] = file_ids.count("lyrics") ? 1 : 0;
    // Unlike the other file ids, this is a string. It is empty when no contract was uploaded, and
    // an id of 42 becomes "42".
    song["contract_files_id"] =
        contract == file_ids.end() ? std::string() : std::to_string(contract->second);
    song["contract_complete"] = 0;
    song["lyricist"] = split_credit_people(field(fields, "lyricist"), artist);
    song["composer"] = split_credit_people(field(fields, "composer"), artist);
    song["tme_singers"] = singers;

    for (const char* section : kSectionKeys) song[section]["original_copyright_name"] = brand;

    // Applied last, so the envelope's values win over any keys of the same name that came with the
    // template.
    set_draft_envelope(doc);
    return doc;
}

}  // namespace gadri::draft
