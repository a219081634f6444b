#include "draft/pipeline.h"

#include <chrono>
#include <optional>
#include <system_error>

#include "common/errors.h"
#include "common/platform.h"
#include "common/settings.h"
#include "common/unicode.h"
#include "draft/artists.h"
#include "draft/documents.h"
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

}  // namespace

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

Json created_album_id(const Json& reply) {
    if (!service::common_success(reply))
        throw std::runtime_error(message_or(reply, "Nadiro 拒绝保存草稿"));
    const Json* data = member(reply, "data");
    const Json* id = data ? member(*data, "album_id") : nullptr;
    if (!id) throw std::runtime_error("创建专辑的响应缺少 album_id");
    return *id;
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
