// Service replies on any bytes: the body is read as the service's JSON reply
// and handed to every reader of replies that does not talk to the service
// itself, with properties checked on each:
//  - reading: a body that is not JSON fails with the one ConnectorError and
//    the reply's status, nothing else;
//  - the reply convention: a code or status is 0 only as a number equal to
//    zero or false; the common, health and upload tests agree with that rule
//    and with each other;
//  - the template search: listed ids are never empty values; a detail reply
//    is accepted only when it passes the common test with a non-empty album
//    and song list, and the result is its data; the first write built on it
//    keeps the template unchanged, has one song, no stored identities and
//    the same content when built twice;
//  - the read-back checks: no failure whatever the document, entries in
//    check order and each at most once, the song-list entries exactly when
//    the list is empty, the count entry exactly when the count differs, and
//    the same result for the reply and for its stored draft wrapped in data.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "common/errors.h"
#include "common/settings.h"
#include "common/unicode.h"
#include "draft/template.h"
#include "draft/validation.h"
#include "draft/values.h"
#include "service/session.h"

using namespace gadri;
using namespace gadri::draft;
using gadri::service::common_success;
using gadri::service::health_success;
using gadri::service::is_zero;
using gadri::service::upload_success;

namespace {

// ------------------------------------------------------------ the convention

// The zero rule as the convention states it.
bool zero_by_rule(const Json& reply, const char* key) {
    const Json* v = member(reply, key);
    if (v == nullptr) return false;
    if (v->is_boolean()) return !v->get<bool>();
    if (v->is_number_integer()) return v->get<std::int64_t>() == 0;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>() == 0;
    if (v->is_number_float()) return v->get<double>() == 0.0;
    return false;
}

void check_success_tests(const Json& reply) {
    const bool code0 = zero_by_rule(reply, "code");
    const bool status0 = zero_by_rule(reply, "status");
    FUZZ_CHECK(is_zero(reply, "code") == code0 && is_zero(reply, "status") == status0);
    FUZZ_CHECK(common_success(reply) == (code0 || status0));
    FUZZ_CHECK(upload_success(reply) == code0);
    auto present_nonzero = [&](const char* key, bool zero) {
        const Json* v = member(reply, key);
        return v != nullptr && !v->is_null() && !zero;
    };
    FUZZ_CHECK(health_success(reply) ==
               !(present_nonzero("code", code0) && present_nonzero("status", status0)));
    // What passes a stricter test passes the looser ones.
    FUZZ_CHECK(!upload_success(reply) || common_success(reply));
    FUZZ_CHECK(!common_success(reply) || health_success(reply));
    const Json* message = member(reply, "message");
    std::string text = service::reply_message(reply);
    if (message && message->is_string()) FUZZ_CHECK(text == message->get<std::string>());
    if (!message || message->is_null()) FUZZ_CHECK(text.empty());
}

// ------------------------------------------------------------ the template

const char* const kAlbumIdentity[] = {"id",         "company_id",  "user_id",         "global_id",
                                      "master_id",  "approval_id", "approval_reason", "created_at",
                                      "updated_at", "user",        "brand",           "subject",
                                      "cover"};
const char* const kSongIdentity[] = {
    "id",           "user_id",    "company_id",      "album_id",
    "open_song_id", "global_id",  "approval_reason", "issue_song_id",
    "user",         "accom_song", "project"};
const char* const kEnvelope[] = {"from",  "draft",     "is_manager",     "tag",
                                 "scene", "songs_del", "singer_sources", "groupList"};

void check_first_write(const DraftModel& tmpl) {
    static const ReleaseFields kFields = {
        {"songName", "夜路"}, {"albumName", ""},   {"artist", "林夜，Vox"}, {"subtitle", "Live"},
        {"brand", " 北辰 "},  {"lyricist", ""},    {"composer", "甲,乙"},   {"issueRemark", ""},
        {"audioCount", "3"},  {"languages", "9,1"}};
    static const FileIds kIds = {{"audio", 11}, {"cover", 12}, {"lyrics", 13}, {"contract", 14}};
    static const Json kSinger = {{"singer_name", "林夜"}, {"singer_id", "880001"}};
    const DraftModel before = tmpl;
    DraftModel doc;
    try {
        doc = create_payload_from_template(tmpl, kFields, kIds, kSinger);
    } catch (const std::runtime_error&) {
        FUZZ_CHECK(tmpl == before);
        return;
    }
    FUZZ_CHECK(tmpl == before);
    FUZZ_CHECK(doc == create_payload_from_template(tmpl, kFields, kIds, kSinger));
    const Json& songs = doc.at("songList");
    FUZZ_CHECK(songs.is_array() && songs.size() == 1);
    const Json& album = doc.at("album");
    for (const char* key : kAlbumIdentity) FUZZ_CHECK(!album.contains(key));
    for (const char* key : kSongIdentity) FUZZ_CHECK(!songs[0].contains(key));
    for (const char* key : kEnvelope) FUZZ_CHECK(doc.contains(key));
    FUZZ_CHECK(album.at("album_name") == "夜路" && album.at("brand_show_name") == "北辰");
    FUZZ_CHECK(songs[0].at("contract_files_id") == "14");
    for (const char* section : {"recording", "lyrics", "composing"})
        FUZZ_CHECK(songs[0].at(section).at("original_copyright_name") == "北辰");
}

void check_template_search(const Json& reply) {
    try {
        for (const Json& id : template_ids_from_list(reply)) FUZZ_CHECK(!is_empty_value(&id));
    } catch (const std::runtime_error&) {
    }
    std::optional<DraftModel> tmpl;
    try {
        tmpl = template_from_detail(reply);
    } catch (const std::runtime_error&) {
        return;
    }
    if (!tmpl) return;
    FUZZ_CHECK(common_success(reply));
    FUZZ_CHECK(*tmpl == reply.at("data"));
    const Json* album = member(*tmpl, "album");
    const Json* songs = member(*tmpl, "songList");
    FUZZ_CHECK(album && album->is_object() && !album->empty());
    FUZZ_CHECK(songs && songs->is_array() && !songs->empty());
    check_first_write(*tmpl);
}

// ------------------------------------------------------------ the read-back

// The entries' openings, in check order.
const char* const kEntryOpenings[] = {"歌曲数=",
                                      "专辑类型=",
                                      "歌曲列表为空",
                                      "付费模式=",
                                      "发行伴奏=",
                                      "上游版权合同未回读",
                                      "合同是否齐全未设为否：",
                                      "备注未写入（=",
                                      "脱敏合同未回读",
                                      "词著作权=",
                                      "策划=",
                                      "发行口=",
                                      "外显厂牌=",
                                      "原始版权公司未同步：",
                                      "专辑语言=",
                                      "歌曲语言未同步=",
                                      "歌曲名/版本错配："};
constexpr int kChecks = sizeof kEntryOpenings / sizeof kEntryOpenings[0];

// The check (0-based) whose entry this is.
int check_of(const std::string& entry) {
    for (int i = 0; i < kChecks; ++i)
        if (entry.rfind(kEntryOpenings[i], 0) == 0) return i;
    FUZZ_CHECK(!"an entry of a known check");
    return -1;
}

// An integer that the expectations can hold as it stands.
bool fits_int64(const Json* v) {
    return v && v->is_number_integer() && Json(v->get<std::int64_t>()) == *v;
}

const Json& stored_view(const Json& reply) {
    const Json* data = member(reply, "data");
    return is_empty_value(data) ? reply : *data;
}

// Expectations taken from the document where it has values of the right
// type, so that checks can pass as well as fail.
ReadbackExpectations expectations_from(const Json& stored, size_t songs) {
    ReadbackExpectations want;
    want.brand = "Tessaro";
    const Json* album = member(stored, "album");
    if (const Json* v = album ? member(*album, "brand_show_name") : nullptr; v && v->is_string())
        want.brand = v->get<std::string>();
    if (const Json* v = album ? member(*album, "language") : nullptr; fits_int64(v))
        want.language = v->get<std::int64_t>();
    if (const Json* v = album ? member(*album, "singer") : nullptr; v && v->is_string())
        want.artist = v->get<std::string>();
    const Json* list = member(stored, "songList");
    for (size_t i = 0; i < std::min<size_t>(songs, 8); ++i) {
        const Json* name = member((*list)[i], "name");
        std::string file = name && name->is_string() ? name->get<std::string>() : "track";
        want.audio.push_back({static_cast<std::int64_t>(i + 1), file + ".wav"});
    }
    return want;
}

void check_readback(const Json& reply) {
    const Json& stored = stored_view(reply);
    const Json* list = member(stored, "songList");
    const size_t songs = list && list->is_array() ? list->size() : 0;
    const ReadbackExpectations want = expectations_from(stored, songs);

    const std::vector<std::string> entries = readback_differences(reply, want);
    FUZZ_CHECK(entries == readback_differences(Json{{"data", stored}}, want));
    int last = -1;
    std::vector<bool> seen(kChecks, false);
    for (const std::string& entry : entries) {
        FUZZ_CHECK(is_strict_utf8(entry));
        int check = check_of(entry);
        FUZZ_CHECK(check > last);
        last = check;
        seen[check] = true;
    }
    FUZZ_CHECK(seen[0] == (songs != want.audio.size()));
    FUZZ_CHECK(seen[2] == (songs == 0));
    if (songs == 0)
        for (int first_song_check : {3, 4, 5, 6, 7, 8, 9, 10, 13, 15, 16})
            FUZZ_CHECK(!seen[first_song_check]);
    const Json* album = member(stored, "album");
    if (const Json* v = album ? member(*album, "brand_show_name") : nullptr; v && v->is_string())
        FUZZ_CHECK(!seen[12]);
    if (const Json* v = album ? member(*album, "language") : nullptr; fits_int64(v))
        FUZZ_CHECK(!seen[14]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    static const bool kSettled = [] {
        set_process_settings(Settings{});  // never the user's own settings file
        return true;
    }();
    (void)kSettled;
    service::HttpReply reply;
    reply.status = 200 + static_cast<long>(size % 400);
    reply.body.assign(reinterpret_cast<const char*>(data), size);
    Json doc;
    try {
        doc = service::nadiro_json(reply, "Nadiro /fuzz");
    } catch (const ConnectorError& e) {
        FUZZ_CHECK(e.interface() == "Nadiro /fuzz" && e.http_status() == reply.status);
        return 0;
    }
    check_success_tests(doc);
    check_template_search(doc);
    check_readback(doc);
    return 0;
}
