/*
 * Builds the JSON documents that are written to the draft service. first_write starts from the
 * template payload, then sets the album and first song to the full singer list, no cover, and the
 * template song's material ids. update_document takes the read-back draft, drops last_approve and
 * sets the envelope. It then applies the album, first-song and rights sections in that order, and
 * finally appends one copied_song per further audio file. Copies are taken from the first song
 * only after it has been fully updated, so each further track inherits its settings and rights.
 */
#include "draft/documents.h"

#include <stdexcept>

#include "common/settings.h"
#include "draft/field_rules.h"
#include "draft/messages.h"
#include "draft/template.h"
#include "draft/values.h"
#include "service/draft_api.h"

namespace gadri::draft {
namespace {

// The rights keys of the recording that the lyrics and the composition take
// over as they stand.
constexpr const char* kSharedRights[] = {"copyright_start_time",
                                         "copyright_end_time",
                                         "auth_area",
                                         "auth_form",
                                         "auth_relationship",
                                         "first_period_day",
                                         "exclusive_rights_protection",
                                         "first_rights_protection",
                                         "rights_flag",
                                         "copyright_map_id",
                                         "copyright_mate_id",
                                         "can_cover",
                                         "can_cover_conditions",
                                         "original_copyright_name"};

// A non-object source, such as the empty template song, gives null for every key.
Json value_or_null(const Json& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? Json(nullptr) : *it;
}

// find leaves the parent unchanged when the key is absent, where operator[] would insert it, and
// then the given message is thrown.
Json& require_object(Json& parent, const char* key, const std::string& what) {
    auto it = parent.find(key);
    if (it == parent.end() || !it->is_object()) throw std::runtime_error(what);
    return *it;
}

Json singer_list_of(const std::vector<Json>& singers) {
    Json list = Json::array();
    for (const auto& s : singers) list.push_back(s);
    return list;
}

// This overrides the zero lyric rights that update_song_rights writes first. copied_song applies
// it to each copy as well.
void set_vocal_lyrics_rights(Json& origins) {
    origins["lyrics_right"] = 2;
    origins["lyrics_right_type"] = 1;
    origins["lyrics_right_date"] = "";
    origins["lyrics_right_rate"] = 100;
}

// ---- album ----

void update_album(Json& album, const UpdateInputs& in) {
    const Settings& cfg = settings();
    // The cover and audio ids are read with at and so must be present. Lyrics and contract are
    // optional and are checked with count first.
    album["cover_map_id"] = in.ids.at("cover");
    album["issued_time"] = in.issue_time;
    album["online_time"] = in.issue_time;
    album["stamper"] = cfg.stamper;
    album["brand_id"] = cfg.brand_id;
    album["brand_show_name"] = in.brand;
    album["subject_no"] = cfg.subject_no;
    album["language"] = in.language;
    album["tme_singers"] = singer_list_of(in.singers);
}

// ---- song ----

void update_first_song(Json& song, const UpdateInputs& in) {
    const Settings& cfg = settings();
    const std::string artist = field(in.fields, "artist");
    // The first track's name and version come from the first audio file, with the artist suffix
    // cut off.
    auto [first_name, first_version] = song_name_and_version(in.audio.front().file_name, artist);
    bool has_lyrics = in.ids.count("lyrics") > 0;
    bool has_contract = in.ids.count("contract") > 0;
    std::string remark = field(in.fields, "issueRemark");
    song["name"] = first_name;
    song["version_note"] = first_version;
    song["singer"] = artist;
    song["audio_file_id"] = in.ids.at("audio");
    // The lyrics id goes in as a number or null. The contract id below goes in as text or empty
    // text.
    song["txt_file_id"] = has_lyrics ? Json(in.ids.at("lyrics")) : Json(nullptr);
    song["lyric_type"] = has_lyrics ? 1 : 0;
    song["lyric_head"] = has_lyrics ? in.lyric_head : std::string();
    song["lyric"] = has_lyrics ? in.lyric_body : std::string();
    song["contract_files_id"] =
        has_contract ? std::to_string(in.ids.at("contract")) : std::string();
    song["contract_complete"] = 0;
    // An empty remark is written as null rather than empty text.
    song["contract_remark"] = remark.empty() ? Json(nullptr) : Json(remark);
    song["issued_time"] = in.issue_time;
    song["online_time"] = in.issue_time;
    song["stamper"] = cfg.stamper;
    song["pay_pattern"] = 3;
    song["ad_flag"] = 1;
    song["need_fans"] = 0;
    song["has_accom"] = 0;
    song["accom_version_note"] = "";
    song["accom_audio_file_id"] = nullptr;
    song["accom_no_file_id"] = nullptr;
    song["brand_id"] = cfg.brand_id;
    song["subject_no"] = cfg.subject_no;
    song["language"] = in.language;
    song["planer"] = Json::array({cfg.planner_name});
    song["tme_singers"] = singer_list_of(in.singers);
}

// ---- rights ----

void update_song_rights(Json& song, const UpdateInputs& in) {
    // All four sections were checked by update_document before this, so these operator[] calls
    // find existing objects.
    Json& origins = song["origins"];
    // Zeros are written first, and set_vocal_lyrics_rights replaces them only when vocal_lyrics is
    // set.
    origins["lyrics_right"] = 0;
    origins["lyrics_right_type"] = 0;
    origins["lyrics_right_rate"] = 0;
    origins["tape_right_rate"] = 100;
    origins["tune_right_rate"] = 100;
    origins["performer_right_rate"] = 100;
    if (in.vocal_lyrics) set_vocal_lyrics_rights(origins);

    Json& recording = song["recording"];
    bool has_contract = in.ids.count("contract") > 0;
    // Here the contract id is stored as a number, unlike the text form in contract_files_id.
    recording["copyright_map_id"] = has_contract ? Json(in.ids.at("contract")) : Json(nullptr);
    recording["copyright_start_time"] = in.issue_time;
    recording["copyright_end_time"] = service::kCopyrightEndDate;
    recording["original_copyright_name"] = in.brand;

    // Lyrics and composing copy the recording's rights after they are set above, so they share its
    // start time, end date and brand. Keys the recording lacks become null.
    for (const char* section : {"lyrics", "composing"}) {
        Json& target = song[section];
        for (const char* key : kSharedRights) target[key] = value_or_null(recording, key);
        target["lyrics_share"] = 100;
    }
}

}  // namespace

Json first_write(const Json& tmpl, const ReleaseFields& fields, const FileIds& ids,
                 const std::vector<Json>& singers) {
    // The template payload is made with the first singer only, and the full list replaces it on
    // the album and song below.
    Json first = create_payload_from_template(tmpl, fields, ids, singers.front());
    const Json singer_list = singer_list_of(singers);
    Json& album = require_object(first, "album", messages::kFirstWriteLacksAlbum);
    album["tme_singers"] = singer_list;
    // The first write carries no cover; update_album sets cover_map_id later from the uploaded
    // cover id.
    album["cover_map_id"] = nullptr;
    auto& songs = first["songList"];
    if (!songs.is_array() || songs.empty() || !songs[0].is_object())
        throw std::runtime_error(messages::kFirstWriteLacksSongs);
    Json& song = songs[0];
    song["tme_singers"] = singer_list;
    Json tmpl_song = Json::object();
    // A template without a non-empty songList leaves tmpl_song empty, so every material key below
    // becomes null.
    if (const Json* list = member(tmpl, "songList"); list && list->is_array() && !list->empty())
        tmpl_song = (*list)[0];
    for (const char* key : {"audio_file_id", "txt_file_id", "lyric_file_id", "lyric", "lyric_type",
                            "contract_files_id"})
        song[key] = value_or_null(tmpl_song, key);
    song["contract_complete"] = 0;
    return first;
}

Json update_document(const Json& detail, const UpdateInputs& in) {
    const std::string& album_text = in.album_text;
    // The draft is the reply's data member when that holds something, otherwise the reply itself.
    // For example, {"data":{...}} gives the inner object, while {"data":null} gives the whole
    // reply.
    Json doc = detail.contains("data") && !is_empty_value(member(detail, "data")) ? detail["data"]
                                                                                  : detail;
    if (!doc.is_object()) throw std::runtime_error(messages::new_draft_not_object(album_text));
    doc.erase("last_approve");
    set_draft_envelope(doc);
    const std::string missing_part = messages::new_draft_lacks_parts(album_text);
    Json& album = require_object(doc, "album", missing_part);
    update_album(album, in);

    auto songs_it = doc.find("songList");
    if (songs_it == doc.end() || !songs_it->is_array() || songs_it->empty() ||
        !(*songs_it)[0].is_object())
        throw std::runtime_error(missing_part);
    Json& song = (*songs_it)[0];
    // All four sections are required before any update, so a draft lacking one fails with
    // missing_part instead of being written partly.
    for (const char* section : {"origins", "recording", "lyrics", "composing"})
        require_object(song, section, missing_part);
    update_first_song(song, in);
    update_song_rights(song, in);

    const std::string artist = field(in.fields, "artist");
    // Copies start at the second audio file, since the first is the updated song. Each is taken
    // from song 0 as it now stands.
    for (size_t i = 1; i < in.audio.size(); ++i)
        songs_it->push_back(copied_song((*songs_it)[0], in.audio[i].file_id, in.audio[i].file_name,
                                        artist, in.vocal_lyrics));
    // The count is passed as text. For example, three audio files give "3", and
    // album_type_for_audio_count returns "ep".
    album["album_type"] = album_type_for_audio_count(std::to_string(in.audio.size()));
    return doc;
}

Json copied_song(const Json& song, std::int64_t audio_id, const std::string& filename,
                 const std::string& artist, bool vocal_lyrics) {
    Json copy = song;  // a deep copy: nothing is shared with `song`
    // The service's own ids are removed from the copy and from each rights section, so none of the
    // first song's ids carry over.
    for (const char* key :
         {"id", "album_id", "global_id", "issue_song_id", "created_at", "updated_at"})
        copy.erase(key);
    for (const char* section : {"origins", "recording", "lyrics", "composing"}) {
        auto it = copy.find(section);
        if (it != copy.end() && it->is_object()) {
            it->erase("id");
            it->erase("issue_song_id");
        }
    }
    auto [name, version] = song_name_and_version(filename, artist);
    copy["name"] = name;
    copy["version_note"] = version;
    copy["audio_file_id"] = audio_id;
    copy["expanded"] = true;
    // Without vocal_lyrics the copy keeps the origins of the first song unchanged.
    if (vocal_lyrics) {
        auto it = copy.find("origins");
        if (it != copy.end() && it->is_object()) set_vocal_lyrics_rights(*it);
    }
    return copy;
}

}  // namespace gadri::draft
