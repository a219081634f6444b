#include "draft/template.h"

#include <gtest/gtest.h>

namespace gadri::draft {
namespace {

Json J(const char* text) {
    return parse_json(text);
}

std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    return keys;
}

constexpr const char* kSection =
    R"({"copyright_start_time": null, "copyright_end_time": "2027-12-31",
  "auth_area": 0, "auth_form": %F, "auth_relationship": %F, "first_period_day": null,
  "exclusive_rights_protection": null, "first_rights_protection": null, "lyrics_share": null,
  "rights_flag": %F, "copyright_map_id": null, "copyright_mate_id": null, "can_cover": 2,
  "can_cover_conditions": null, "original_copyright_name": "Tessaro", "id": %I,
  "issue_song_id": 20831124, "type": %T})";

std::string section(const char* flag, const char* id, const char* type) {
    std::string s = kSection;
    auto put = [&](const std::string& mark, const std::string& value) {
        for (size_t at; (at = s.find(mark)) != std::string::npos;)
            s.replace(at, mark.size(), value);
    };
    put("%F", flag);
    put("%I", id);
    put("%T", type);
    return s;
}

// The built-in model, key by key, as the service stores an empty first-step draft.
Json built_in_model() {
    std::string text = R"({"album": {"album_name": "", "subject_no": "QZMKTR", "brand_id": null,
  "singer": "", "album_type": "single", "status": "DRAFT", "album_area": 1, "language": 9,
  "cover_map_id": null, "brand_show_name": "Tessaro", "issued_time": null, "online_time": null,
  "issue_remark": null, "from": "legal", "introduction": "新歌上线，欢迎收听", "first_genre": 2,
  "second_genre": 226, "stamper": null, "tme_singers": []},
 "songList": [{"id": 20831124, "subject_no": "QZMKTR", "name": "", "project_id": null,
  "subtitle": null, "version": 1, "version_note": "", "language": 9, "issued_time": null,
  "online_time": null, "first_genre": 2, "second_genre": 226, "status": "DRAFT", "singer": "",
  "batch_no": null, "pay_pattern": 3, "ad_flag": 1, "has_accom": 1, "is_ai": 0,
  "issue_other_plats": null, "accom_version_note": "伴奏", "stamper": null, "brand_id": null,
  "need_fans": 0, "lyric_type": 1, "accom_lyric_sync": 1, "audio_file_id": 3601642,
  "txt_file_id": 3601670, "lyric_file_id": null, "lyric_accom_file_id": null,
  "lyric_trans_file": null, "lyric_trans_accom_file": null, "accom_audio_file_id": null,
  "accom_no_file_id": null, "contract_files_id": null, "contract_complete": 0,
  "contract_remark": null, "lyricist": [], "composer": [], "arranger": [], "producer": [],
  "planer": [], "tme_singers": [],
  "origins": {"id": 576060, "issue_song_id": 20831124, "lyrics_right": 0,
   "lyrics_right_date": null, "lyrics_right_type": 0, "lyrics_right_rate": 0, "tune_right": 2,
   "tune_right_date": null, "tune_right_type": 1, "tune_right_rate": 100, "performer_right": 2,
   "performer_right_date": null, "performer_right_type": 1, "performer_right_rate": 100,
   "tape_right": 2, "tape_right_date": null, "tape_right_type": 1, "tape_right_rate": 100},
  "recording": )" + section("1", "1729200", "1") +
                       R"(, "lyrics": )" + section("null", "1729201", "2") + R"(, "composing": )" +
                       section("null", "1729202", "3") +
                       R"(, "platforms": []}],
 "groupList": []})";
    return parse_json(text);
}

TEST(BuiltInModel, HoldsEveryKeyAndValueInOrder) {
    EXPECT_EQ(json_text(fallback_create_template()), json_text(built_in_model()));
}

TEST(BuiltInModel, IsANewCopyOnEveryCall) {
    DraftModel a = fallback_create_template();
    a.at("songList").at(0).at("origins").at("id") = 1;
    a.at("album").at("tme_singers").push_back("x");
    EXPECT_EQ(json_text(fallback_create_template()), json_text(built_in_model()));
}

const Json kSinger = J(R"({"singer_name": "林夜", "singer_id": "880001"})");

ReleaseFields release() {
    return {{"songName", "夜路"},  {"albumName", ""},   {"artist", "林夜，Vox"},
            {"subtitle", "Live"},  {"brand", " 北辰 "}, {"lyricist", ""},
            {"composer", "甲,乙"}, {"issueRemark", ""}, {"audioCount", "3"},
            {"languages", "9,1"}};
}

TEST(FirstWrite, FromTheBuiltInModelKeepsItsOrderAndSetsTheRelease) {
    DraftModel doc = create_payload_from_template(fallback_create_template(), release(),
                                                  {{"audio", 11}, {"cover", 12}}, kSinger);
    EXPECT_EQ(keys_of(doc), (std::vector<std::string>{"album", "songList", "groupList", "from",
                                                      "draft", "is_manager", "tag", "scene",
                                                      "songs_del", "singer_sources"}));
    Json envelope = Json::object();
    for (const char* key : {"from", "draft", "is_manager", "tag", "scene", "songs_del",
                            "singer_sources", "groupList"})
        envelope[key] = doc.at(key);
    EXPECT_EQ(json_text(envelope),
              R"({"from": "legal", "draft": 1, "is_manager": 1, "tag": "manage", "scene": "all", )"
              R"("songs_del": [], "singer_sources": [], "groupList": []})");

    Json model = built_in_model();
    Json& album = doc.at("album");
    EXPECT_EQ(keys_of(album), keys_of(model.at("album")));
    Json want_album = model.at("album");
    want_album.at("album_name") = "夜路";
    want_album.at("singer") = "林夜，Vox";
    want_album.at("brand_show_name") = "北辰";
    want_album.at("brand_id") = 3624710;
    want_album.at("album_type") = "ep";
    want_album.at("language") = 1;
    want_album.at("cover_map_id") = 12;
    want_album.at("tme_singers") = Json::array({kSinger});
    EXPECT_EQ(json_text(album), json_text(want_album));

    ASSERT_EQ(doc.at("songList").size(), 1u);
    Json& song = doc.at("songList").at(0);
    Json want_song = model.at("songList").at(0);
    want_song.erase("id");
    want_song.at("name") = "夜路";
    want_song.at("version_note") = "Live";
    want_song.at("singer") = "林夜，Vox";
    want_song.at("language") = 1;
    want_song.at("has_accom") = 0;
    want_song.at("accom_version_note") = "";
    want_song.at("audio_file_id") = 11;
    want_song.at("txt_file_id") = nullptr;
    want_song.at("lyric_type") = 0;
    want_song.at("contract_files_id") = "";
    want_song.at("lyricist") = J(R"(["林夜", "Vox"])");
    want_song.at("composer") = J(R"(["甲", "乙"])");
    want_song.at("tme_singers") = Json::array({kSinger});
    for (const char* s : {"recording", "lyrics", "composing"})
        want_song.at(s).at("original_copyright_name") = "北辰";
    // The nested ids of the stored empty draft are sent as they stand.
    EXPECT_EQ(json_text(song), json_text(want_song));
}

TEST(FirstWrite, CarriesLyricAndContractIdsAndTheRemark) {
    ReleaseFields f = release();
    f.at("albumName") = "专辑";
    f.at("issueRemark") = "备注";
    f.at("lyricist") = ",";
    DraftModel doc = create_payload_from_template(
        fallback_create_template(), f,
        {{"audio", 11}, {"cover", 12}, {"lyrics", 13}, {"contract", 14}}, kSinger);
    EXPECT_EQ(doc.at("album").at("album_name"), "专辑");
    EXPECT_EQ(doc.at("album").at("issue_remark"), "备注");
    const Json& song = doc.at("songList").at(0);
    EXPECT_EQ(song.at("txt_file_id"), 13);
    EXPECT_EQ(song.at("lyric_type"), 1);
    EXPECT_EQ(song.at("contract_files_id"), "14");
    EXPECT_EQ(song.at("lyricist"), Json::array());  // a credit of commas is not empty: no fallback
}

// A stored draft of three songs, shaped as the service returns it, with keys
// the built-in model lacks and without some that the builder sets.
Json stored_template() {
    Json doc = J(R"({"album": {"id": 236693, "company_id": 501, "album_name": "旧", "user_id": 1,
        "global_id": "A", "master_id": 2, "approval_id": 3, "approval_reason": "r",
        "created_at": "t", "updated_at": "t", "user": {"id": 1}, "brand": {"id": 2},
        "subject": {"no": "Q"}, "cover": {"id": 3}, "album_area": 4, "language": 1,
        "custom_album_key": "kept"},
      "extra_top": {"kept": true},
      "songList": [], "last_approve": {"by": "x"}})");
    for (int n = 1; n <= 3; ++n) {
        Json song = J(R"({"id": 900, "user_id": 1, "company_id": 2, "album_id": 236693,
            "open_song_id": 3, "global_id": "G", "approval_reason": "r", "issue_song_id": 900,
            "user": {}, "accom_song": {}, "project": {}, "created_at": "t", "name": "旧歌",
            "custom_song_key": 5, "audio_file_id": 3400001,
            "origins": {"id": 77, "issue_song_id": 900, "lyrics_right": 2},
            "recording": {"id": 1, "issue_song_id": 900, "original_copyright_name": "旧"},
            "lyrics": {"original_copyright_name": "旧", "id": 2},
            "composing": {"id": 3}})");
        song.at("name") = "旧歌" + std::to_string(n);
        doc.at("songList").push_back(song);
    }
    return doc;
}

TEST(FirstWrite, FromAStoredDraftRemovesItsIdentitiesAndAppendsNewKeysInOrder) {
    const Json tmpl = stored_template();
    const std::string before = json_text(tmpl);
    DraftModel doc =
        create_payload_from_template(tmpl, release(), {{"audio", 11}, {"cover", 12}}, kSinger);
    EXPECT_EQ(json_text(tmpl), before);  // the template stays as loaded

    EXPECT_EQ(keys_of(doc),
              (std::vector<std::string>{"album", "extra_top", "songList", "last_approve", "from",
                                        "draft", "is_manager", "tag", "scene", "songs_del",
                                        "singer_sources", "groupList"}));
    EXPECT_EQ(keys_of(doc.at("album")),
              (std::vector<std::string>{"album_name", "album_area", "language", "custom_album_key",
                                        "singer", "subject_no", "brand_show_name", "brand_id",
                                        "album_type", "cover_map_id", "introduction",
                                        "issue_remark", "status", "tme_singers"}));
    EXPECT_EQ(doc.at("album").at("custom_album_key"), "kept");
    EXPECT_EQ(doc.at("album").at("album_area"), 4);

    ASSERT_EQ(doc.at("songList").size(), 1u);
    const Json& song = doc.at("songList").at(0);
    EXPECT_EQ(keys_of(song), (std::vector<std::string>{"created_at",
                                                       "name",
                                                       "custom_song_key",
                                                       "audio_file_id",
                                                       "origins",
                                                       "recording",
                                                       "lyrics",
                                                       "composing",
                                                       "version_note",
                                                       "singer",
                                                       "language",
                                                       "status",
                                                       "pay_pattern",
                                                       "ad_flag",
                                                       "need_fans",
                                                       "has_accom",
                                                       "accom_version_note",
                                                       "txt_file_id",
                                                       "lyric_type",
                                                       "contract_files_id",
                                                       "contract_complete",
                                                       "lyricist",
                                                       "composer",
                                                       "tme_singers"}));
    EXPECT_EQ(song.at("name"), "夜路");  // the first song, renamed
    EXPECT_EQ(song.at("audio_file_id"), 11);
    EXPECT_EQ(json_text(song.at("origins")),
              R"({"id": 77, "issue_song_id": 900, "lyrics_right": 2})");
    EXPECT_EQ(json_text(song.at("recording")),
              R"({"id": 1, "issue_song_id": 900, "original_copyright_name": "北辰"})");
    EXPECT_EQ(json_text(song.at("lyrics")), R"({"original_copyright_name": "北辰", "id": 2})");
    EXPECT_EQ(json_text(song.at("composing")), R"({"id": 3, "original_copyright_name": "北辰"})");

    // Built twice from one template: equal documents.
    EXPECT_EQ(json_text(create_payload_from_template(tmpl, release(),
                                                     {{"audio", 11}, {"cover", 12}}, kSinger)),
              json_text(doc));
}

TEST(FirstWrite, RefusesATemplateWithoutItsCopyrightSections) {
    for (const char* key : {"recording", "lyrics", "composing"}) {
        Json tmpl = fallback_create_template();
        tmpl.at("songList").at(0).erase(key);
        EXPECT_THROW(create_payload_from_template(tmpl, release(), {{"audio", 1}}, kSinger),
                     std::runtime_error)
            << key;
    }
    Json no_song = fallback_create_template();
    no_song.at("songList") = Json::array();
    EXPECT_THROW(create_payload_from_template(no_song, release(), {{"audio", 1}}, kSinger),
                 std::runtime_error);
}

}  // namespace
}  // namespace gadri::draft
