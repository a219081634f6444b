#include "draft/validation.h"

#include <algorithm>
#include <stdexcept>

#include "common/settings.h"
#include "draft/field_rules.h"
#include "draft/values.h"
#include "service/draft_api.h"

namespace gadri::draft {
namespace {

constexpr const char* kSep = "；";
constexpr const char* kSectionKeys[] = {"recording", "lyrics", "composing"};

bool is_numeric(const Json& v) {
    return v.is_number() || v.is_boolean();
}

// JSON value equality as the checks compare: numbers by value (false is 0,
// true is 1), text by exact characters, lists element by element. A number
// never equals text; absent and null equal nothing.
bool same_value(const Json* got, const Json& want) {
    if (got == nullptr || got->is_null() || want.is_null()) return false;
    if (is_numeric(*got) && is_numeric(want)) {
        auto as_number = [](const Json& v) -> Json {
            return v.is_boolean() ? Json(v.get<bool>() ? 1 : 0) : v;
        };
        // Json compares numbers of different kinds by value.
        return as_number(*got) == as_number(want);
    }
    if (got->is_string() && want.is_string()) return *got == want;
    if (got->is_array() && want.is_array()) {
        if (got->size() != want.size()) return false;
        for (size_t i = 0; i < got->size(); ++i)
            if (!same_value(&(*got)[i], want[i])) return false;
        return true;
    }
    if (got->is_object() && want.is_object()) {
        if (got->size() != want.size()) return false;
        for (auto it = want.begin(); it != want.end(); ++it)
            if (!same_value(member(*got, it.key()), it.value())) return false;
        return true;
    }
    return false;
}

std::string join(const std::vector<std::string>& items, const std::string& sep) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += sep;
        out += items[i];
    }
    return out;
}

// The reading of one stored draft that the checks share: absent parts read
// as empty, so that a damaged document yields differences, not a crash.
struct StoredDraft {
    Json album = Json::object();
    std::vector<Json> songs;

    explicit StoredDraft(const Json& reply) {
        const Json* data = member(reply, "data");
        const Json& stored = is_empty_value(data) ? reply : *data;
        if (const Json* a = member(stored, "album"); a && a->is_object()) album = *a;
        if (const Json* list = member(stored, "songList"); list && list->is_array())
            songs.assign(list->begin(), list->end());
    }

    static const Json& section(const Json& song, const char* key) {
        static const Json kEmpty = Json::object();
        const Json* s = member(song, key);
        return s && s->is_object() ? *s : kEmpty;
    }
};

std::string song_label(size_t index) {
    return "第" + std::to_string(index + 1) + "首";
}

}  // namespace

std::string readable_value(const Json* value) {
    if (value == nullptr) return "（未返回）";
    if (value->is_string()) return value->get<std::string>();
    return json_text(*value);
}

std::vector<std::string> readback_differences(const Json& reply, const ReadbackExpectations& want) {
    const Settings& settings_now = settings();
    const StoredDraft stored(reply);
    const Json& album = stored.album;
    const std::vector<Json>& songs = stored.songs;
    const size_t n = want.audio.size();
    static const Json kNoSong = Json::object();
    const Json& first = songs.empty() ? kNoSong : songs.front();
    const bool has_songs = !songs.empty();
    const Json brand(want.brand);
    const Json language(want.language);
    // The checks run in a fixed order, which is the order of the entries in
    // the message; the first-song checks are skipped when there is no song.
    std::vector<std::string> out;

    // The song count, the album type, an empty song list.
    if (songs.size() != n)
        out.push_back("歌曲数=" + std::to_string(songs.size()) + "，预期=" + std::to_string(n));
    const Json expected_type(album_type_for_audio_count(std::to_string(n)));
    if (!same_value(member(album, "album_type"), expected_type))
        out.push_back("专辑类型=" + readable_value(member(album, "album_type")));
    if (!has_songs) out.push_back("歌曲列表为空");

    // The first song's pay mode, accompaniment and contract.
    if (has_songs && !same_value(member(first, "pay_pattern"), Json(3)))
        out.push_back("付费模式=" + readable_value(member(first, "pay_pattern")));
    if (has_songs && !same_value(member(first, "has_accom"), Json(0)))
        out.push_back("发行伴奏=" + readable_value(member(first, "has_accom")));
    if (has_songs && is_empty_value(member(first, "contract_files_id")))
        out.push_back("上游版权合同未回读");

    // Every song's contract completeness is "no".
    std::vector<std::string> items;
    for (size_t i = 0; i < songs.size(); ++i) {
        const Json* v = member(songs[i], "contract_complete");
        if (!same_value(v, Json(0))) items.push_back(song_label(i) + "=" + readable_value(v));
    }
    if (!items.empty()) out.push_back("合同是否齐全未设为否：" + join(items, kSep));

    // The remark; an absent or empty value on either side reads as "".
    if (has_songs) {
        const Json* remark = member(first, "contract_remark");
        const Json got = is_empty_value(remark) ? Json("") : *remark;
        if (!same_value(&got, Json(want.issue_remark)))
            out.push_back("备注未写入（=" + readable_value(remark) + "）");
    }

    // Redacted contract, lyric right, planner.
    if (has_songs &&
        is_empty_value(member(StoredDraft::section(first, "recording"), "copyright_map_id")))
        out.push_back("脱敏合同未回读");
    if (has_songs) {
        const Json* right = member(StoredDraft::section(first, "origins"), "lyrics_right");
        if (!same_value(right, Json(want.vocal_lyrics ? 2 : 0)))
            out.push_back("词著作权=" + readable_value(right));
    }
    if (has_songs) {
        const Json* planer = member(first, "planer");
        if (!same_value(planer, Json::array({settings_now.planner_name})))
            out.push_back("策划=" + readable_value(planer));
    }

    // The label's id and shown name.
    if (!same_value(member(album, "brand_id"), Json(settings_now.brand_id)))
        out.push_back("发行口=" + readable_value(member(album, "brand_id")));
    if (!same_value(member(album, "brand_show_name"), brand))
        out.push_back("外显厂牌=" + readable_value(member(album, "brand_show_name")) +
                      "，预期=" + want.brand);

    // The copyright owner of every section of every song.
    items.clear();
    for (size_t i = 0; i < songs.size(); ++i) {
        for (const char* key : kSectionKeys) {
            const Json* owner =
                member(StoredDraft::section(songs[i], key), "original_copyright_name");
            if (!same_value(owner, brand))
                items.push_back(song_label(i) + "/" + key + "=" + readable_value(owner));
        }
    }
    if (!items.empty()) out.push_back("原始版权公司未同步：" + join(items, kSep));

    // Album and song languages.
    const std::string selected = std::to_string(want.language);
    if (!same_value(member(album, "language"), language))
        out.push_back("专辑语言=" + readable_value(member(album, "language")) +
                      "，预期=" + selected);
    items.clear();
    for (const Json& song : songs) {
        const Json* v = member(song, "language");
        if (!same_value(v, language)) items.push_back(readable_value(v));
    }
    if (!items.empty()) out.push_back("歌曲语言未同步=" + join(items, ",") + "，预期=" + selected);

    // Name and version of each track, as far as both lists go.
    items.clear();
    for (size_t i = 0; i < std::min(n, songs.size()); ++i) {
        auto [name, version] = song_name_and_version(want.audio[i].file_name, want.artist);
        const Json* got_name = member(songs[i], "name");
        const Json* note = member(songs[i], "version_note");
        const Json got_version = is_empty_value(note) ? Json("") : *note;
        if (!same_value(got_name, Json(name)) || !same_value(&got_version, Json(version)))
            items.push_back(song_label(i) + "=" + readable_value(got_name) + "（" +
                            readable_value(&got_version) + "），预期=" + name + "（" + version +
                            "）");
    }
    if (!items.empty()) out.push_back("歌曲名/版本错配：" + join(items, kSep));

    return out;
}

void validate_readback(service::ServiceSession& session, const Json& album_id,
                       const ReadbackExpectations& want) {
    const std::string id = text_form(album_id);
    Json parsed = service::read_draft(session, id);
    if (!service::common_success(parsed)) {
        std::string message = service::reply_message(parsed);
        throw std::runtime_error("草稿详情验收失败：" + (message.empty() ? "未知错误" : message) +
                                 "（album_id=" + id + "）");
    }
    std::vector<std::string> differences = readback_differences(parsed, want);
    if (!differences.empty())
        throw std::runtime_error("授权信息回读验收失败（album_id=" + id + "）：" +
                                 join(differences, kSep));
}

void validate_readback(service::ServiceSession& session, const Json& album_id,
                       const AudioList& audio, const ReleaseFields& fields, bool vocal_lyrics,
                       const std::string& release_brand, std::int64_t selected_language) {
    ReadbackExpectations want;
    want.audio = audio;
    want.artist = field(fields, "artist");
    want.issue_remark = field(fields, "issueRemark");
    want.vocal_lyrics = vocal_lyrics;
    want.brand = release_brand;
    want.language = selected_language;
    validate_readback(session, album_id, want);
}

}  // namespace gadri::draft
