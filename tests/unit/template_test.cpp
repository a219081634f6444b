/*
 * Checks the draft builder. fallback_create_template() gives the built-in model, filled from the
 * process-wide settings and built anew on each call. create_payload_from_template() turns that
 * model, or a stored draft, into the first write's document, given the release fields, the file
 * ids and one singer. Most checks compare keys_of() lists or json_text() output, so key order is
 * tested as well as values. A test that changes the settings holds a RestoreSettings.
 * stored_template() supplies a three-song stored draft, which shows the keys the builder drops,
 * keeps and appends.
 */
#include "draft/template.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "common/settings.h"

namespace gadri::draft {
namespace {

// Shorthand for parse_json, so that expected values can be written as JSON literals.
Json J(const char* text) {
    return parse_json(text);
}

// Collects the keys in iteration order. The expected lists below are not alphabetical (songList
// comes before groupList), so they depend on Json keeping insertion order.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    return keys;
}

using Keys = std::vector<std::string>;

// Restores the process-wide settings, which every test shares, on leaving.
struct RestoreSettings {
    // Copies the settings when the object is declared, so it must be declared before any
    // set_process_settings call in the test.
    Settings saved = settings();
    ~RestoreSettings() { set_process_settings(saved); }
};

// The built-in model is held once, by fallback_create_template(): the draft
// the service stores after an empty first step. These are its properties.
TEST(BuiltInModel, KeepsTheOrderTheServiceStoresItIn) {
    const DraftModel model = fallback_create_template();
    // Alphabetical order would put groupList before songList; this checks the model's own order.
    EXPECT_EQ(keys_of(model), (Keys{"album", "songList", "groupList"}));
    const Keys album = keys_of(model.at("album"));
    EXPECT_EQ(album.front(), "album_name");
    EXPECT_EQ(album.back(), "tme_singers");
    // The model holds exactly one song, which the id checks in the next test rely on.
    ASSERT_EQ(model.at("songList").size(), 1u);
    const Json& song = model.at("songList").at(0);
    const Keys song_keys = keys_of(song);
    EXPECT_EQ(song_keys.front(), "id");
    // The rights come last, sections after origins, then the platforms.
    EXPECT_EQ(Keys(song_keys.end() - 5, song_keys.end()),
              (Keys{"origins", "recording", "lyrics", "composing", "platforms"}));
    // The three copyright sections share one key order, ending with their ids.
    const Keys section = keys_of(song.at("recording"));
    EXPECT_EQ(Keys(section.end() - 3, section.end()), (Keys{"id", "issue_song_id", "type"}));
    EXPECT_EQ(keys_of(song.at("lyrics")), section);
    EXPECT_EQ(keys_of(song.at("composing")), section);
}

TEST(BuiltInModel, TiesItsIdsToItsOneSong) {
    const DraftModel model = fallback_create_template();
    const Json& song = model.at("songList").at(0);
    ASSERT_TRUE(song.at("id").is_number_integer());
    const Json& song_id = song.at("id");
    EXPECT_EQ(song.at("origins").at("issue_song_id"), song_id);
    // The set starts with the origins id, so insert().second turns false if any section repeats
    // that id or another section's id.
    std::set<std::int64_t> ids{song.at("origins").at("id").get<std::int64_t>()};
    int type = 0;
    for (const char* name : {"recording", "lyrics", "composing"}) {
        const Json& section = song.at(name);
        EXPECT_EQ(section.at("issue_song_id"), song_id) << name;
        // The types count 1, 2 and 3 through recording, lyrics and composing, in that order.
        EXPECT_EQ(section.at("type"), ++type) << name;
        EXPECT_TRUE(ids.insert(section.at("id").get<std::int64_t>()).second) << name;
    }
    // A stored song with its audio and lyric files, as a first step leaves it.
    EXPECT_TRUE(song.at("audio_file_id").is_number_integer());
    EXPECT_TRUE(song.at("txt_file_id").is_number_integer());
    EXPECT_EQ(song.at("lyric_type"), 1);
}

TEST(BuiltInModel, TakesTheAccountProfileFromSettingsAndLeavesTheReleaseEmpty) {
    RestoreSettings restore;
    const std::string subject = "ABCDEF", brand = "北辰";
    // Only these four fields are set on a default Settings; the rest keep their defaults.
    Settings s;
    s.subject_no = subject;
    s.default_brand = brand;
    s.brand_id = 42;
    s.stamper = "测试-13800000000";
    // This replaces the settings for every later test until restore's destructor puts the saved
    // ones back.
    set_process_settings(s);
    const DraftModel model = fallback_create_template();
    const Json& album = model.at("album");
    const Json& song = model.at("songList").at(0);
    EXPECT_EQ(album.at("subject_no"), subject);
    EXPECT_EQ(song.at("subject_no"), subject);
    EXPECT_EQ(album.at("brand_show_name"), brand);
    for (const char* name : {"recording", "lyrics", "composing"})
        EXPECT_EQ(song.at(name).at("original_copyright_name"), brand) << name;
    // The brand id and the stamper are the first write's to set.
    for (const Json* part : {&album, &song}) {
        // Comparing against nullptr checks for a JSON null, not for a missing key; at() would
        // throw if the key were absent.
        EXPECT_EQ(part->at("brand_id"), nullptr);
        EXPECT_EQ(part->at("stamper"), nullptr);
        EXPECT_EQ(part->at("singer"), "");
        EXPECT_EQ(part->at("status"), "DRAFT");
    }
    EXPECT_EQ(album.at("album_name"), "");
    EXPECT_EQ(song.at("name"), "");
}

// Edits to a returned model must not carry into later calls: after a is changed, a fresh call
// still prints the same text as first.
TEST(BuiltInModel, IsANewCopyOnEveryCall) {
    const std::string first = json_text(fallback_create_template());
    DraftModel a = fallback_create_template();
    a.at("songList").at(0).at("origins").at("id") = 1;
    a.at("album").at("tme_singers").push_back("x");
    EXPECT_EQ(json_text(fallback_create_template()), first);
}

// Passed as the singer argument. The builder places it as the only element of the album's and the
// song's tme_singers.
const Json kSinger = J(R"({"singer_name": "林夜", "singer_id": "880001"})");

// The lyricist is empty, so it falls back to the artist split at the full-width comma: ["林夜",
// "Vox"]. The composer splits at the ASCII comma, and the brand is trimmed to "北辰".
ReleaseFields release() {
    return {{"songName", "夜路"},  {"albumName", ""},   {"artist", "林夜，Vox"},
            {"subtitle", "Live"},  {"brand", " 北辰 "}, {"lyricist", ""},
            {"composer", "甲,乙"}, {"issueRemark", ""}, {"audioCount", "3"},
            {"languages", "9,1"}};
}

TEST(FirstWrite, FromTheBuiltInModelKeepsItsOrderAndSetsTheRelease) {
    DraftModel doc = create_payload_from_template(fallback_create_template(), release(),
                                                  {{"audio", 11}, {"cover", 12}}, kSinger);
    // The model's three keys keep their places, and the envelope keys are appended after them.
    EXPECT_EQ(keys_of(doc), (std::vector<std::string>{"album", "songList", "groupList", "from",
                                                      "draft", "is_manager", "tag", "scene",
                                                      "songs_del", "singer_sources"}));
    // Copies the envelope fields into one object, so a single text comparison checks all their
    // values and their order.
    Json envelope = Json::object();
    for (const char* key : {"from", "draft", "is_manager", "tag", "scene", "songs_del",
                            "singer_sources", "groupList"})
        envelope[key] = doc.at(key);
    EXPECT_EQ(json_text(envelope),
              R"({"from": "legal", "draft": 1, "is_manager": 1, "tag": "manage", "scene": "all", )"
              R"("songs_del": [], "singer_sources": [], "groupList": []})");

    // Expected album: the model's album with only the release's fields changed. The json_text
    // comparison also checks that no key moved.
    Json model = fallback_create_template();
    Json& album = doc.at("album");
    EXPECT_EQ(keys_of(album), keys_of(model.at("album")));
    Json want_album = model.at("album");
    // With an empty albumName, the album takes the song name.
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
    // The song's own id is dropped, while the section ids keep the model's values.
    want_song.erase("id");
    want_song.at("name") = "夜路";
    want_song.at("version_note") = "Live";
    want_song.at("singer") = "林夜，Vox";
    want_song.at("language") = 1;
    want_song.at("has_accom") = 0;
    want_song.at("accom_version_note") = "";
    want_song.at("audio_file_id") = 11;
    // Without a lyrics file id, txt_file_id becomes null and lyric_type becomes 0, replacing the
    // model's integer id and its 1.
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
    // A lyricist of only a comma splits into no names, and since the text is not empty it does not
    // fall back to the artist.
    f.at("lyricist") = ",";
    DraftModel doc = create_payload_from_template(
        fallback_create_template(), f,
        {{"audio", 11}, {"cover", 12}, {"lyrics", 13}, {"contract", 14}}, kSinger);
    EXPECT_EQ(doc.at("album").at("album_name"), "专辑");
    EXPECT_EQ(doc.at("album").at("issue_remark"), "备注");
    const Json& song = doc.at("songList").at(0);
    EXPECT_EQ(song.at("txt_file_id"), 13);
    EXPECT_EQ(song.at("lyric_type"), 1);
    // The contract id is sent as the string "14", while the lyrics id stays the number 13.
    EXPECT_EQ(song.at("contract_files_id"), "14");
    EXPECT_EQ(song.at("lyricist"), Json::array());  // a credit of commas is not empty: no fallback
}

// A stored draft of three songs, shaped as the service returns it, with keys
// the built-in model lacks and without some that the builder sets.
Json stored_template() {
    // Holds identity and bookkeeping keys (id, company_id, user, created_at …) that the built-in
    // model lacks, plus custom keys that must survive.
    Json doc = J(R"({"album": {"id": 236693, "company_id": 501, "album_name": "旧", "user_id": 1,
        "global_id": "A", "master_id": 2, "approval_id": 3, "approval_reason": "r",
        "created_at": "t", "updated_at": "t", "user": {"id": 1}, "brand": {"id": 2},
        "subject": {"no": "Q"}, "cover": {"id": 3}, "album_area": 4, "language": 1,
        "custom_album_key": "kept"},
      "extra_top": {"kept": true},
      "songList": [], "last_approve": {"by": "x"}})");
    // Three songs that differ only in name; the builder keeps the first and drops the other two.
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
    // The template is taken as given and stays unchanged, which the second build at the end relies
    // on.
    EXPECT_EQ(json_text(tmpl), before);  // the template stays as loaded

    EXPECT_EQ(keys_of(doc),
              (std::vector<std::string>{"album", "extra_top", "songList", "last_approve", "from",
                                        "draft", "is_manager", "tag", "scene", "songs_del",
                                        "singer_sources", "groupList"}));
    // The stored keys album_name, album_area, language and custom_album_key keep their relative
    // order, the identity keys are gone, and the builder's keys follow in its own order.
    EXPECT_EQ(keys_of(doc.at("album")),
              (std::vector<std::string>{"album_name", "album_area", "language", "custom_album_key",
                                        "singer", "subject_no", "brand_show_name", "brand_id",
                                        "album_type", "cover_map_id", "introduction",
                                        "issue_remark", "status", "tme_singers"}));
    EXPECT_EQ(doc.at("album").at("custom_album_key"), "kept");
    EXPECT_EQ(doc.at("album").at("album_area"), 4);

    ASSERT_EQ(doc.at("songList").size(), 1u);
    const Json& song = doc.at("songList").at(0);
    // The stored song keeps created_at, name, custom_song_key, audio_file_id and its four sections
    // in place, loses id, user_id, album_id and the like, and has the builder's keys appended.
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
