// The pipeline's document stages on their own: the declared-count check, the
// first write, the create reply, the update document and the pending-list
// check, without a service.
#include "draft/documents.h"
#include "draft/pipeline.h"

#include <gtest/gtest.h>

#include "common/settings.h"
#include "draft/template.h"
#include "draft/validation.h"

namespace gadri::draft {
namespace {

Json J(const char* text) {
    return parse_json(text);
}

std::string failure_of(const std::function<void()>& run) {
    try {
        run();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no failure>";
}

std::vector<FormFile> audio_named(std::initializer_list<const char*> names) {
    std::vector<FormFile> files;
    for (const char* n : names) files.push_back({n, {}, 1, {}, {}});
    return files;
}

TEST(DeclaredCount, OnlyANonZeroMismatchFails) {
    const std::string tail = "。请重新选择整个素材文件夹后再保存。";
    struct Case {
        const char* audio_count;  // nullptr: the field is absent
        std::vector<FormFile> files;
        std::string failure;  // empty: passes
    } cases[] = {
        {"2", audio_named({"a.wav"}),
         "音频数量不一致：Gadri 声明 2 首，但连接器实际收到 1 首（a.wav）" + tail},
        {"2", audio_named({"a.wav", "b.wav", "c.wav"}),
         "音频数量不一致：Gadri 声明 2 首，但连接器实际收到 3 首（a.wav、b.wav、c.wav）" + tail},
        {"1", audio_named({""}), ""},
        // Names are joined as they are, empty ones too; only an empty result is "无".
        {"3", audio_named({"", ""}),
         "音频数量不一致：Gadri 声明 3 首，但连接器实际收到 2 首（、）" + tail},
        {"-1", audio_named({""}),
         "音频数量不一致：Gadri 声明 -1 首，但连接器实际收到 1 首（无）" + tail},
        {"2", audio_named({"a.wav", "b.wav"}), ""},
        {"0", audio_named({"a.wav", "b.wav"}), ""},
        {"", audio_named({"a.wav", "b.wav"}), ""},
        {"two", audio_named({"a.wav", "b.wav"}), ""},
        {nullptr, audio_named({"a.wav", "b.wav"}), ""},
    };
    for (const auto& c : cases) {
        ReleaseFields fields;
        if (c.audio_count) fields["audioCount"] = c.audio_count;
        std::string got = failure_of([&] { check_declared_count(fields, c.files); });
        EXPECT_EQ(got, c.failure.empty() ? "<no failure>" : c.failure)
            << "audioCount " << (c.audio_count ? c.audio_count : "(absent)");
    }
}

ReleaseFields release() {
    return {{"songName", "夜路"},    {"albumName", "夜路"},   {"artist", "林夜/北辰"},
            {"subtitle", ""},        {"brand", "北辰"},       {"lyricist", ""},
            {"composer", ""},        {"issueRemark", "备注"}, {"lyricsMode", "txt-fill"},
            {"selectedArtists", ""}, {"audioCount", "3"},     {"languages", "1"}};
}

std::vector<Json> two_singers() {
    return {J(R"({"singer_name": "林夜", "singer_id": 1})"),
            J(R"({"singer_name": "北辰", "singer_id": 2})")};
}

TEST(FirstWrite, CarriesEveryArtistNoCoverAndTheTemplateSongsMaterials) {
    Json tmpl = fallback_create_template();
    tmpl["songList"][0]["audio_file_id"] = 501;
    tmpl["songList"][0]["lyric"] = "模板歌词";
    tmpl["songList"][0].erase("lyric_file_id");
    tmpl["songList"][0]["contract_complete"] = 1;
    const Json before = tmpl;
    FileIds ids{{"audio", 11}, {"cover", 12}, {"lyrics", 13}, {"contract", 14}};

    Json first = first_write(tmpl, release(), ids, two_singers());
    EXPECT_EQ(tmpl, before);
    const Json singers = Json::array({two_singers()[0], two_singers()[1]});
    EXPECT_EQ(first.at("album").at("tme_singers"), singers);
    EXPECT_TRUE(first.at("album").at("cover_map_id").is_null());
    ASSERT_EQ(first.at("songList").size(), 1u);
    const Json& song = first.at("songList").at(0);
    EXPECT_EQ(song.at("tme_singers"), singers);
    EXPECT_EQ(song.at("audio_file_id"), Json(501));
    EXPECT_EQ(song.at("txt_file_id"), tmpl["songList"][0].at("txt_file_id"));
    EXPECT_EQ(song.at("lyric"), Json("模板歌词"));
    EXPECT_TRUE(song.contains("lyric_file_id"));  // sent as null when the template lacks it
    EXPECT_TRUE(song.at("lyric_file_id").is_null());
    EXPECT_EQ(song.at("contract_files_id"), tmpl["songList"][0].at("contract_files_id"));
    EXPECT_EQ(song.at("contract_complete"), Json(0));
    EXPECT_EQ(first.at("draft"), Json(1));
}

TEST(CreatedAlbumId, TakesTheIdOrTheRefusal) {
    struct Case {
        const char* reply;
        const char* id;  // JSON text of the id; nullptr when it fails
        const char* failure;
    } cases[] = {
        {R"({"code": 0, "data": {"album_id": 7001}})", "7001", nullptr},
        {R"({"code": 5, "status": false, "data": {"album_id": "7002"}})", "\"7002\"", nullptr},
        {R"({"code": 1, "status": 1, "message": "品牌无效"})", nullptr, "品牌无效"},
        {R"({"code": 1, "status": 1, "message": ""})", nullptr, "Nadiro 拒绝保存草稿"},
        {R"({"message": "x"})", nullptr, "x"},
        {R"({"code": 0, "data": {"id": 1}})", nullptr, "创建专辑的响应缺少 album_id"},
        {R"({"code": 0, "data": null})", nullptr, "创建专辑的响应缺少 album_id"},
    };
    for (const auto& c : cases) {
        if (c.id) {
            EXPECT_EQ(created_album_id(J(c.reply)), J(c.id)) << c.reply;
        } else {
            EXPECT_EQ(failure_of([&] { created_album_id(J(c.reply)); }), c.failure) << c.reply;
        }
    }
}

UpdateInputs inputs() {
    UpdateInputs in;
    in.album_text = "7001";
    in.fields = release();
    in.ids = {{"audio", 11}, {"cover", 12}, {"lyrics", 13}, {"contract", 14}};
    in.audio = {{11, "夜路（Live）.wav"}, {21, "晨光.wav"}, {31, "归途（伴奏）.wav"}};
    in.singers = two_singers();
    in.issue_time = "2026-12-17 10:00:00";
    in.brand = "北辰";
    in.language = 1;
    in.lyric_head = "作词：林夜";
    in.lyric_body = "第一行";
    in.vocal_lyrics = true;
    return in;
}

Json stored_detail() {
    Json detail = J(R"({"code": 0, "status": 0, "message": "success"})");
    detail["data"] = fallback_create_template();
    detail["data"]["last_approve"] = J(R"({"state": 1})");
    return detail;
}

// What the update writes is exactly what the read-back check expects: the
// two stages agree, song by song.
TEST(UpdateDocument, PassesTheReadBackCheckItIsJudgedBy) {
    // The process's settings are everybody's: put back what was there.
    struct Restore {
        Settings saved = settings();
        ~Restore() { set_process_settings(saved); }
    } restore;
    Settings s;
    s.stamper = "测试-13800000000";
    set_process_settings(s);
    const UpdateInputs in = inputs();
    Json doc = update_document(stored_detail(), in);

    ReadbackExpectations want{in.audio, "林夜/北辰", "备注", true, "北辰", 1};
    Json reply = J(R"({"code": 0})");
    reply["data"] = doc;
    EXPECT_EQ(readback_differences(reply, want), std::vector<std::string>{});

    EXPECT_FALSE(doc.contains("last_approve"));
    EXPECT_EQ(doc.at("album").at("album_type"), Json("ep"));
    EXPECT_EQ(doc.at("album").at("cover_map_id"), Json(12));
    EXPECT_EQ(doc.at("album").at("stamper"), Json("测试-13800000000"));
    const Json& songs = doc.at("songList");
    ASSERT_EQ(songs.size(), 3u);
    EXPECT_EQ(songs[0].at("name"), Json("夜路"));
    EXPECT_EQ(songs[0].at("version_note"), Json("Live"));
    EXPECT_EQ(songs[0].at("lyric_head"), Json("作词：林夜"));
    EXPECT_EQ(songs[0].at("contract_files_id"), Json("14"));
    EXPECT_EQ(songs[0].at("recording").at("copyright_map_id"), Json(14));
    EXPECT_EQ(songs[0].at("composing").at("copyright_map_id"), Json(14));
    EXPECT_EQ(songs[0].at("lyrics").at("lyrics_share"), Json(100));
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(songs[i].at("audio_file_id"), Json(in.audio[i].file_id)) << i;
        EXPECT_EQ(songs[i].at("origins").at("lyrics_right"), Json(2)) << i;
        EXPECT_EQ(songs[i].at("planer"), Json::array({"Quelmo"})) << i;
    }
    EXPECT_FALSE(songs[1].contains("id"));
    EXPECT_EQ(songs[1].at("expanded"), Json(true));
}

TEST(UpdateDocument, WithoutLyricsOrContractWritesTheirAbsence) {
    UpdateInputs in = inputs();
    in.ids.erase("lyrics");
    in.ids.erase("contract");
    in.audio.resize(1);
    in.vocal_lyrics = false;
    in.fields["issueRemark"] = "";
    Json doc = update_document(stored_detail(), in);
    const Json& song = doc.at("songList").at(0);
    EXPECT_TRUE(song.at("txt_file_id").is_null());
    EXPECT_EQ(song.at("lyric_type"), Json(0));
    EXPECT_EQ(song.at("lyric"), Json(""));
    EXPECT_EQ(song.at("contract_files_id"), Json(""));
    EXPECT_TRUE(song.at("contract_remark").is_null());
    EXPECT_TRUE(song.at("recording").at("copyright_map_id").is_null());
    EXPECT_EQ(song.at("origins").at("lyrics_right"), Json(0));
    EXPECT_EQ(doc.at("album").at("album_type"), Json("single"));
}

TEST(UpdateDocument, AReadBackWithoutItsPartsFails) {
    const std::string missing = "新草稿缺少专辑或歌曲信息（album_id=7001）";
    struct Case {
        const char* what;
        std::function<void(Json&)> change;
        std::string failure;
    } cases[] = {
        {"no album", [](Json& d) { d["data"].erase("album"); }, missing},
        {"empty song list", [](Json& d) { d["data"]["songList"] = Json::array(); }, missing},
        {"no recording", [](Json& d) { d["data"]["songList"][0].erase("recording"); }, missing},
        {"data not an object", [](Json& d) { d["data"] = J("[1]"); },
         "新草稿的内容不是对象（album_id=7001）"},
    };
    for (const auto& c : cases) {
        Json detail = stored_detail();
        c.change(detail);
        EXPECT_EQ(failure_of([&] { update_document(detail, inputs()); }), c.failure) << c.what;
    }
}

TEST(PendingList, MatchesTheIdAsText) {
    const std::string absent = "草稿未出现在待提交列表（album_id=7001）";
    struct Case {
        const char* listing;
        bool listed;
    } cases[] = {
        {R"({"data": {"list": [{"id": 1}, {"id": "7001"}]}})", true},
        {R"({"data": {"list": [{"id": 7001.0}]}})", true},
        {R"({"data": {"list": [{"id": 70010}, {"album_id": 7001}, 7001]}})", false},
        {R"({"data": {"list": []}})", false},
        {R"({"data": {}})", false},
        {R"({"code": 0})", false},
        {R"([7001])", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failure_of([&] { check_pending_list(J(c.listing), "7001"); }),
                  c.listed ? "<no failure>" : absent)
            << c.listing;
    }
}

}  // namespace
}  // namespace gadri::draft
