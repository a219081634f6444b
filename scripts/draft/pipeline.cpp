#include "draft/pipeline.h"

#include <chrono>
#include <optional>
#include <system_error>

#include "common/errors.h"
#include "common/platform.h"
#include "common/settings.h"
#include "common/unicode.h"
#include "draft/artists.h"
#include "draft/field_rules.h"
#include "draft/template.h"
#include "draft/validation.h"
#include "draft/values.h"
#include "service/draft_api.h"
#include "service/session.h"
#include "service/upload.h"

namespace gadri::draft {
namespace fs = std::filesystem;

namespace {

// The pending list is searched for the new draft by its song name; a
// hundred rows hold every draft that an exact search finds.
constexpr int kPendingListLimit = 100;
static_assert(kMaxLyricFileBytes % (1u << 20) == 0, "the refusal names the cap in whole MiB");

Json value_or_null(const Json& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? Json(nullptr) : *it;
}

std::string message_or(const Json& reply, const std::string& fallback) {
    std::string m = service::reply_message(reply);
    return m.empty() ? fallback : m;
}

// Places one uploaded file in the run's directory under its own name. A name
// that is not a single plain component (".", "..", empty, with "/" or NUL)
// would leave the directory or denote one, and fails the run.
fs::path place_file(const FormFile& file, const fs::path& tmp) {
    const std::string& name = file.name;
    bool bad = name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
               name.find('\0') != std::string::npos;
    if (bad) throw std::runtime_error("无法把上传文件写入临时目录：文件名无效（" + name + "）");
    fs::path target = tmp / name;
    std::error_code ec;
    fs::rename(file.spool, target, ec);
    if (ec) {
        ec.clear();
        fs::copy_file(file.spool, target, fs::copy_options::overwrite_existing, ec);
    }
    if (ec) throw std::runtime_error("无法把上传文件写入临时目录（" + name + "）：" + ec.message());
    return target;
}

// Uploads a placed file with the digest that the form reader took while the
// file arrived: the file is read once more only by its PUT.
std::int64_t upload_role(service::ServiceSession& session, const fs::path& path,
                         const FormFile& file, const char* role, RunProgress& progress) {
    const auto& r = service::material_role(role);
    std::optional<service::ScopedUploadProgress> hook;
    if (progress.watched())
        hook.emplace(session.http(), [&](std::uint64_t sent) { progress.file_bytes(sent); });
    std::int64_t id = service::upload_and_register(session, path, file.digest(), r.kind,
                                                   r.file_type, r.save_type);
    progress.file_done(file.size);
    return id;
}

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

void set_vocal_lyrics_rights(Json& origins) {
    origins["lyrics_right"] = 2;
    origins["lyrics_right_type"] = 1;
    origins["lyrics_right_date"] = "";
    origins["lyrics_right_rate"] = 100;
}

}  // namespace

Json copied_song(const Json& song, std::int64_t audio_id, const std::string& filename,
                 const std::string& artist, bool vocal_lyrics) {
    Json copy = song;  // a deep copy: nothing is shared with `song`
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
    if (vocal_lyrics) {
        auto it = copy.find("origins");
        if (it != copy.end() && it->is_object()) set_vocal_lyrics_rights(*it);
    }
    return copy;
}

void check_declared_count(const ReleaseFields& fields, const std::vector<FormFile>& audio_files) {
    auto declared = parse_integer_text(field(fields, "audioCount"));
    if (!declared || declared->compare(0) == 0 ||
        declared->compare(static_cast<std::int64_t>(audio_files.size())) == 0)
        return;
    std::string names;
    for (size_t i = 0; i < audio_files.size(); ++i) names += (i ? "、" : "") + audio_files[i].name;
    if (names.empty()) names = "无";
    std::string declared_text = (declared->negative ? "-" : "") + declared->digits;
    throw std::runtime_error("音频数量不一致：Gadri 声明 " + declared_text +
                             " 首，但连接器实际收到 " + std::to_string(audio_files.size()) +
                             " 首（" + names + "）。请重新选择整个素材文件夹后再保存。");
}

Json first_write(const Json& tmpl, const ReleaseFields& fields, const FileIds& ids,
                 const std::vector<Json>& singers) {
    Json first = create_payload_from_template(tmpl, fields, ids, singers.front());
    const Json singer_list = singer_list_of(singers);
    Json& album = require_object(first, "album", "首次保存的草稿缺少 album");
    album["tme_singers"] = singer_list;
    album["cover_map_id"] = nullptr;
    auto& songs = first["songList"];
    if (!songs.is_array() || songs.empty() || !songs[0].is_object())
        throw std::runtime_error("首次保存的草稿缺少歌曲");
    Json& song = songs[0];
    song["tme_singers"] = singer_list;
    Json tmpl_song = Json::object();
    if (const Json* list = member(tmpl, "songList"); list && list->is_array() && !list->empty())
        tmpl_song = (*list)[0];
    for (const char* key : {"audio_file_id", "txt_file_id", "lyric_file_id", "lyric", "lyric_type",
                            "contract_files_id"})
        song[key] = value_or_null(tmpl_song, key);
    song["contract_complete"] = 0;
    return first;
}

Json created_album_id(const Json& reply) {
    if (!service::common_success(reply))
        throw std::runtime_error(message_or(reply, "Nadiro 拒绝保存草稿"));
    const Json* data = member(reply, "data");
    const Json* id = data ? member(*data, "album_id") : nullptr;
    if (!id) throw std::runtime_error("创建专辑的响应缺少 album_id");
    return *id;
}

Json update_document(const Json& detail, const UpdateInputs& in) {
    const Settings& cfg = settings();
    const std::string& album_text = in.album_text;
    Json doc = detail.contains("data") && !is_empty_value(member(detail, "data")) ? detail["data"]
                                                                                  : detail;
    if (!doc.is_object())
        throw std::runtime_error("新草稿的内容不是对象（album_id=" + album_text + "）");
    doc.erase("last_approve");
    set_draft_envelope(doc);
    const std::string missing_part = "新草稿缺少专辑或歌曲信息（album_id=" + album_text + "）";
    Json& album = require_object(doc, "album", missing_part);
    const Json singer_list = singer_list_of(in.singers);
    album["cover_map_id"] = in.ids.at("cover");
    album["issued_time"] = in.issue_time;
    album["online_time"] = in.issue_time;
    album["stamper"] = cfg.stamper;
    album["brand_id"] = cfg.brand_id;
    album["brand_show_name"] = in.brand;
    album["subject_no"] = cfg.subject_no;
    album["language"] = in.language;
    album["tme_singers"] = singer_list;

    auto songs_it = doc.find("songList");
    if (songs_it == doc.end() || !songs_it->is_array() || songs_it->empty() ||
        !(*songs_it)[0].is_object())
        throw std::runtime_error(missing_part);
    Json& song = (*songs_it)[0];
    for (const char* section : {"origins", "recording", "lyrics", "composing"})
        require_object(song, section, missing_part);

    const std::string artist = field(in.fields, "artist");
    auto [first_name, first_version] = song_name_and_version(in.audio.front().file_name, artist);
    bool has_lyrics = in.ids.count("lyrics") > 0;
    bool has_contract = in.ids.count("contract") > 0;
    std::string remark = field(in.fields, "issueRemark");
    song["name"] = first_name;
    song["version_note"] = first_version;
    song["singer"] = artist;
    song["audio_file_id"] = in.ids.at("audio");
    song["txt_file_id"] = has_lyrics ? Json(in.ids.at("lyrics")) : Json(nullptr);
    song["lyric_type"] = has_lyrics ? 1 : 0;
    song["lyric_head"] = has_lyrics ? in.lyric_head : std::string();
    song["lyric"] = has_lyrics ? in.lyric_body : std::string();
    song["contract_files_id"] =
        has_contract ? std::to_string(in.ids.at("contract")) : std::string();
    song["contract_complete"] = 0;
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
    song["tme_singers"] = singer_list;

    Json& origins = song["origins"];
    origins["lyrics_right"] = 0;
    origins["lyrics_right_type"] = 0;
    origins["lyrics_right_rate"] = 0;
    origins["tape_right_rate"] = 100;
    origins["tune_right_rate"] = 100;
    origins["performer_right_rate"] = 100;
    if (in.vocal_lyrics) set_vocal_lyrics_rights(origins);

    Json& recording = song["recording"];
    recording["copyright_map_id"] = has_contract ? Json(in.ids.at("contract")) : Json(nullptr);
    recording["copyright_start_time"] = in.issue_time;
    recording["copyright_end_time"] = service::kCopyrightEndDate;
    recording["original_copyright_name"] = in.brand;

    static const char* kSharedRights[] = {"copyright_start_time",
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
    for (const char* section : {"lyrics", "composing"}) {
        Json& target = song[section];
        for (const char* key : kSharedRights) target[key] = value_or_null(recording, key);
        target["lyrics_share"] = 100;
    }

    for (size_t i = 1; i < in.audio.size(); ++i)
        songs_it->push_back(copied_song((*songs_it)[0], in.audio[i].file_id, in.audio[i].file_name,
                                        artist, in.vocal_lyrics));
    album["album_type"] = album_type_for_audio_count(std::to_string(in.audio.size()));
    return doc;
}

void check_pending_list(const Json& listing, const std::string& album_text) {
    const Json* data = member(listing, "data");
    const Json* rows = data ? member(*data, "list") : nullptr;
    if (rows && rows->is_array())
        for (const auto& row : *rows)
            if (const Json* id = member(row, "id"); id && text_form(*id) == album_text) return;
    throw std::runtime_error("草稿未出现在待提交列表（album_id=" + album_text + "）");
}

std::string first_song_name(const ReleaseFields& fields, const FormFiles& form_files) {
    auto it = form_files.find("audio");
    if (it == form_files.end() || it->second.empty()) return field(fields, "songName");
    return song_name_and_version(it->second.front().name, field(fields, "artist")).first;
}

std::uint64_t upload_bytes(const FormFiles& form_files) {
    std::uint64_t total = 0;
    for (const char* role : {"audio", "cover", "lyrics", "contract"}) {
        auto it = form_files.find(role);
        if (it == form_files.end()) continue;
        if (std::string(role) == "audio")
            for (const auto& f : it->second) total += f.size;
        else if (!it->second.empty())
            total += it->second.front().size;
    }
    return total;
}

Json _do_draft_work(ReleaseFields fields, const FormFiles& form_files, const fs::path& tmp,
                    DraftObserver* observer) {
    static const std::vector<FormFile> kNone;
    auto files_of = [&](const char* name) -> const std::vector<FormFile>& {
        auto it = form_files.find(name);
        return it == form_files.end() ? kNone : it->second;
    };
    if (observer) observer->started(first_song_name(fields, form_files));
    FinishedOnExit finished{observer};
    RunProgress progress(observer, upload_bytes(form_files));
    progress.stage(DraftStage::connecting);

    // 1. Service session for the whole run.
    service::ServiceSession session = service::api_session();

    // 2. The user's artist choices, checked before anything is uploaded.
    std::vector<Json> singers =
        selected_nadiro_singers(field(fields, "artist"), field(fields, "selectedArtists"));

    // 3. Audio presence.
    const auto& audio_files = files_of("audio");
    if (audio_files.empty()) throw std::runtime_error("缺少audio文件");

    // 4. Declared track count against what arrived.
    check_declared_count(fields, audio_files);

    // The lyric file's size, as the form reader recorded it, never by reading
    // it: refused before the first upload, whatever the lyric mode.
    if (const auto& lyrics = files_of("lyrics");
        !lyrics.empty() && lyrics.front().size > kMaxLyricFileBytes)
        throw std::runtime_error("歌词文件 " + lyrics.front().name + " 超过 " +
                                 std::to_string(kMaxLyricFileBytes >> 20) + " MiB 上限");

    // 5. Audio uploads, one after the other.
    AudioList audio;
    for (const auto& f : audio_files) {
        progress.stage(DraftStage::uploading, "audio", static_cast<int>(audio.size()) + 1,
                       static_cast<int>(audio_files.size()));
        fs::path path = place_file(f, tmp);
        audio.push_back({upload_role(session, path, f, "audio", progress), f.name});
    }

    // 6. The real number of tracks from here on.
    FileIds ids;
    ids["audio"] = audio.front().file_id;
    fields["audioCount"] = std::to_string(audio.size());

    // 7. Cover, lyric file and contract: the first file of each role.
    std::string lyric_bytes;
    for (const char* role : {"cover", "lyrics", "contract"}) {
        const auto& files = files_of(role);
        if (files.empty()) {
            if (std::string(role) == "cover")
                throw std::runtime_error(std::string("缺少") + role + "文件");
            continue;
        }
        progress.stage(DraftStage::uploading, role);
        fs::path path = place_file(files.front(), tmp);
        ids[role] = upload_role(session, path, files.front(), role, progress);
        // Read now: a later material of the same name would replace the file.
        // Its size is bounded by the check before the uploads.
        if (std::string(role) == "lyrics" && field(fields, "lyricsMode") == "txt-fill")
            lyric_bytes = platform::read_file(path);
    }

    // 8. Lyric analysis.
    const auto& lyric_files = files_of("lyrics");
    std::string lyric_name = lyric_files.empty() ? std::string() : lyric_files.front().name;
    bool vocal_lyrics = lyric_name.find("带人声") != std::string::npos;
    std::string lyric_head, lyric_body;
    if (field(fields, "lyricsMode") == "txt-fill")
        std::tie(lyric_head, lyric_body) = lyric_fields_from_txt(lyric_bytes);

    // 9. Template and first write.
    progress.stage(DraftStage::creating);
    Json first = first_write(load_create_template(session), fields, ids, singers);

    // 10. Create.
    Json album_id = created_album_id(service::create_draft(session, first));
    const std::string album_text = text_form(album_id);

    // 11. Read the new draft back.
    Json detail = service::read_new_draft(session, album_text);
    if (!service::common_success(detail))
        throw std::runtime_error("无法读取新建草稿（album_id=" + album_text + "）");

    // 12. The update document.
    UpdateInputs in{.album_text = album_text,
                    .fields = fields,
                    .ids = ids,
                    .audio = audio,
                    .singers = singers,
                    .issue_time = platform::local_time_text("%Y-%m-%d %H:%M:%S"),
                    .brand = release_brand(fields),
                    .language = primary_language(fields.count("languages") ? fields.at("languages")
                                                                           : std::string("9")),
                    .lyric_head = lyric_head,
                    .lyric_body = lyric_body,
                    .vocal_lyrics = vocal_lyrics};
    Json doc = update_document(detail, in);

    // 13. Update.
    progress.stage(DraftStage::writing_details);
    Json updated = service::update_draft(session, doc);
    if (!service::common_success(updated))
        throw std::runtime_error(
            message_or(updated, "授权信息草稿保存失败（album_id=" + album_text + "）"));

    // 14. Read back and check field by field.
    progress.stage(DraftStage::reading_back);
    validate_readback(session, album_id, audio, fields, vocal_lyrics, in.brand, in.language);

    // 15. The new draft must be among the drafts awaiting submission.
    progress.stage(DraftStage::checking_list);
    check_pending_list(service::list_drafts(session, kPendingListLimit, field(fields, "songName")),
                       album_text);

    // 16.
    return album_id;
}

}  // namespace gadri::draft
