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
#include "draft/messages.h"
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
// that is not a single plain component (".", "..", empty, with "/" or NUL;
// on Windows also "\\", ":", a device name and the like) would leave the
// directory or denote one, and fails the run.
fs::path place_file(const FormFile& file, const fs::path& tmp) {
    const std::string& name = file.name;
    if (!platform::is_plain_file_name(name))
        throw std::runtime_error(messages::file_name_not_placeable(name));
    fs::path target = tmp / platform::path_from_utf8(name);
    std::error_code ec;
    fs::rename(file.spool, target, ec);
    if (ec) {
        ec.clear();
        fs::copy_file(file.spool, target, fs::copy_options::overwrite_existing, ec);
    }
    if (ec) throw std::runtime_error(messages::file_not_placed(name, ec.message()));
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
    std::vector<std::string> names;
    for (const auto& f : audio_files) names.push_back(f.name);
    std::string declared_text = (declared->negative ? "-" : "") + declared->digits;
    throw std::runtime_error(messages::audio_count_mismatch(declared_text, names));
}

Json created_album_id(const Json& reply) {
    if (!service::common_success(reply))
        throw std::runtime_error(message_or(reply, messages::kDraftRefused));
    const Json* data = member(reply, "data");
    const Json* id = data ? member(*data, "album_id") : nullptr;
    if (!id) throw std::runtime_error(messages::kCreateReplyLacksAlbumId);
    return *id;
}

void check_pending_list(const Json& listing, const std::string& album_text) {
    const Json* data = member(listing, "data");
    const Json* rows = data ? member(*data, "list") : nullptr;
    if (rows && rows->is_array())
        for (const auto& row : *rows)
            if (const Json* id = member(row, "id"); id && text_form(*id) == album_text) return;
    throw std::runtime_error(messages::draft_not_listed(album_text));
}

// The release's title as the draft gets it: the album's name, else the song's.
std::string release_title(const ReleaseFields& fields) {
    std::string album = field(fields, "albumName");
    return album.empty() ? field(fields, "songName") : album;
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

namespace {

// One run's own state, handed from stage to stage.
struct Run {
    ReleaseFields fields;
    const FormFiles& form_files;
    const fs::path& tmp;
    RunProgress& progress;

    // The files under a form field name, in upload order (none when absent).
    const std::vector<FormFile>& files_of(const char* name) const {
        static const std::vector<FormFile> kNone;
        auto it = form_files.find(name);
        return it == form_files.end() ? kNone : it->second;
    }
};

// The lyric file as the update needs it.
struct LyricText {
    std::string head;
    std::string body;
    bool vocal = false;  // the file's name says it holds the vocal lyrics
};

// The one service session of the run.
service::ServiceSession open_session(Run& run) {
    run.progress.stage(DraftStage::connecting);
    return service::api_session();
}

// The user's artist choices, checked before anything is uploaded.
std::vector<Json> confirm_artists(const Run& run) {
    return selected_nadiro_singers(field(run.fields, "artist"),
                                   field(run.fields, "selectedArtists"));
}

// What arrived, checked before the first upload: audio at all, the declared
// track count, and the lyric file's size as the form reader recorded it
// (never by reading it), whatever the lyric mode.
void check_materials(const Run& run) {
    const auto& audio_files = run.files_of("audio");
    if (audio_files.empty()) throw std::runtime_error(messages::material_missing("audio"));
    check_declared_count(run.fields, audio_files);
    if (const auto& lyrics = run.files_of("lyrics");
        !lyrics.empty() && lyrics.front().size > kMaxLyricFileBytes)
        throw std::runtime_error(
            messages::lyric_file_too_large(lyrics.front().name, kMaxLyricFileBytes >> 20));
}

// The audio files, one after the other; from here on `audioCount` holds the
// real number of tracks.
AudioList upload_audio(Run& run, service::ServiceSession& session, FileIds& ids) {
    const auto& audio_files = run.files_of("audio");
    AudioList audio;
    for (const auto& f : audio_files) {
        run.progress.stage(DraftStage::uploading, "audio", static_cast<int>(audio.size()) + 1,
                           static_cast<int>(audio_files.size()), f.name);
        fs::path path = place_file(f, run.tmp);
        audio.push_back({upload_role(session, path, f, "audio", run.progress), f.name});
    }
    ids["audio"] = audio.front().file_id;
    run.fields["audioCount"] = std::to_string(audio.size());
    return audio;
}

// Cover, lyric file and contract: the first file of each role; a cover is
// required. Returns the lyric file's bytes when the lyric mode fills the
// lyric from it, read right after its upload: a later material of the same
// name would replace the file. Its size is bounded by check_materials.
std::string upload_other_materials(Run& run, service::ServiceSession& session, FileIds& ids) {
    std::string lyric_bytes;
    for (const char* role : {"cover", "lyrics", "contract"}) {
        const auto& files = run.files_of(role);
        if (files.empty()) {
            if (std::string(role) == "cover")
                throw std::runtime_error(messages::material_missing(role));
            continue;
        }
        run.progress.stage(DraftStage::uploading, role, 0, 0, files.front().name);
        fs::path path = place_file(files.front(), run.tmp);
        ids[role] = upload_role(session, path, files.front(), role, run.progress);
        if (std::string(role) == "lyrics" && field(run.fields, "lyricsMode") == "txt-fill")
            lyric_bytes = platform::read_file(path);
    }
    return lyric_bytes;
}

// The lyric head and body ("txt-fill" mode only), and the vocal flag.
LyricText read_lyrics(const Run& run, const std::string& lyric_bytes) {
    const auto& lyric_files = run.files_of("lyrics");
    std::string lyric_name = lyric_files.empty() ? std::string() : lyric_files.front().name;
    LyricText lyric;
    lyric.vocal = lyric_name.find("带人声") != std::string::npos;
    if (field(run.fields, "lyricsMode") == "txt-fill")
        std::tie(lyric.head, lyric.body) = lyric_fields_from_txt(lyric_bytes);
    return lyric;
}

// The first write made from a template draft, the create, and the new draft
// read back. Returns the album id; `detail` receives the read-back. From
// here on a failure leaves the created draft at the service.
Json create_draft(Run& run, service::ServiceSession& session, const FileIds& ids,
                  const std::vector<Json>& singers, Json& detail) {
    run.progress.stage(DraftStage::creating);
    Json first = first_write(load_create_template(session), run.fields, ids, singers);
    Json album_id = created_album_id(service::create_draft(session, first));
    const std::string album_text = text_form(album_id);
    detail = service::read_new_draft(session, album_text);
    if (!service::common_success(detail))
        throw std::runtime_error(messages::new_draft_unreadable(album_text));
    return album_id;
}

// The release's details written into the new draft with one update.
void write_details(Run& run, service::ServiceSession& session, const Json& detail,
                   const UpdateInputs& in) {
    Json doc = update_document(detail, in);
    run.progress.stage(DraftStage::writing_details);
    Json updated = service::update_draft(session, doc);
    if (!service::common_success(updated))
        throw std::runtime_error(message_or(updated, messages::details_not_saved(in.album_text)));
}

// The new draft must be among the drafts awaiting submission.
void check_listed(Run& run, service::ServiceSession& session, const std::string& album_text) {
    run.progress.stage(DraftStage::checking_list);
    check_pending_list(
        service::list_drafts(session, kPendingListLimit, field(run.fields, "songName")),
        album_text);
}

}  // namespace

Json _do_draft_work(ReleaseFields fields, const FormFiles& form_files, const fs::path& tmp,
                    DraftObserver* observer) {
    if (observer) observer->started(release_title(fields));
    FinishedOnExit finished{observer};
    RunProgress progress(observer, upload_bytes(form_files));
    Run run{std::move(fields), form_files, tmp, progress};

    service::ServiceSession session = open_session(run);
    std::vector<Json> singers = confirm_artists(run);
    check_materials(run);
    FileIds ids;
    AudioList audio = upload_audio(run, session, ids);
    LyricText lyric = read_lyrics(run, upload_other_materials(run, session, ids));

    Json detail;
    Json album_id = create_draft(run, session, ids, singers, detail);
    const std::string album_text = text_form(album_id);
    UpdateInputs in{
        .album_text = album_text,
        .fields = run.fields,
        .ids = ids,
        .audio = audio,
        .singers = singers,
        .issue_time = platform::local_time_text("%Y-%m-%d %H:%M:%S"),
        .brand = release_brand(run.fields),
        .language = primary_language(run.fields.count("languages") ? run.fields.at("languages")
                                                                   : std::string("9")),
        .lyric_head = lyric.head,
        .lyric_body = lyric.body,
        .vocal_lyrics = lyric.vocal};
    write_details(run, session, detail, in);

    run.progress.stage(DraftStage::reading_back);
    validate_readback(session, album_id, audio, run.fields, lyric.vocal, in.brand, in.language);
    check_listed(run, session, album_text);
    return album_id;
}

}  // namespace gadri::draft
