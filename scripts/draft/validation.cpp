/*
 * Compares a stored draft, read back from the service, with what the run wrote, and turns every
 * mismatch into one entry of a failure message. readback_differences reads the reply once into a
 * StoredDraft and builds one Reading that holds it, the expectations, the settings, the first
 * song, and the brand and language as JSON. It then runs the checks of kChecks in table order,
 * skipping those marked songs_only when no song was stored. Each check returns an Entry only when
 * it fails. validate_readback fetches the draft, throws when the service refuses the read, and
 * otherwise throws once with all differences listed.
 */
#include "draft/validation.h"

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "common/settings.h"
#include "draft/field_rules.h"
#include "draft/messages.h"
#include "draft/values.h"
#include "service/draft_api.h"

namespace gadri::draft {
namespace {

constexpr const char* kSectionKeys[] = {"recording", "lyrics", "composing"};

// Booleans count as numbers, so a stored true or false can match an expected 1 or 0.
bool is_numeric(const Json& v) {
    return v.is_number() || v.is_boolean();
}

// JSON value equality as the checks compare: numbers by value (false is 0,
// true is 1), text by exact characters, lists element by element. A number
// never equals text; absent and null equal nothing.
bool same_value(const Json* got, const Json& want) {
    // A missing or null value on either side is a mismatch, even null against null.
    if (got == nullptr || got->is_null() || want.is_null()) return false;
    if (is_numeric(*got) && is_numeric(want)) {
        auto as_number = [](const Json& v) -> Json {
            // Example: stored false against expected 0 becomes 0 == 0, a match; stored text "0"
            // against 0 skips this branch and ends as a mismatch.
            return v.is_boolean() ? Json(v.get<bool>() ? 1 : 0) : v;
        };
        // Json compares numbers of different kinds by value.
        return as_number(*got) == as_number(want);
    }
    if (got->is_string() && want.is_string()) return *got == want;
    if (got->is_array() && want.is_array()) {
        // Lists of different lengths fail before any element is compared.
        if (got->size() != want.size()) return false;
        for (size_t i = 0; i < got->size(); ++i)
            if (!same_value(&(*got)[i], want[i])) return false;
        return true;
    }
    // Objects match when they have the same number of keys and every expected key matches by this
    // same rule; key order does not matter, and an absent key fails.
    if (got->is_object() && want.is_object()) {
        if (got->size() != want.size()) return false;
        for (auto it = want.begin(); it != want.end(); ++it)
            if (!same_value(member(*got, it.key()), it.value())) return false;
        return true;
    }
    // Mixed kinds, such as a number against text, never match.
    return false;
}

// The reading of one stored draft that the checks share: absent parts read
// as empty, so that a damaged document yields differences, not a crash.
struct StoredDraft {
    Json album = Json::object();
    std::vector<Json> songs;

    // Uses `data` unless it is empty, in which case the reply itself is read as the draft. An
    // album that is not an object stays empty, and a songList that is not a list leaves no songs.
    explicit StoredDraft(const Json& reply) {
        const Json* data = member(reply, "data");
        const Json& stored = is_empty_value(data) ? reply : *data;
        if (const Json* a = member(stored, "album"); a && a->is_object()) album = *a;
        if (const Json* list = member(stored, "songList"); list && list->is_array())
            songs.assign(list->begin(), list->end());
    }

    // Returns one shared empty object when the section is missing or not an object, so lookups in
    // it read as absent and the check reports a difference.
    static const Json& section(const Json& song, const char* key) {
        static const Json kEmpty = Json::object();
        const Json* s = member(song, key);
        return s && s->is_object() ? *s : kEmpty;
    }
};

// What every check looks at: the stored draft, its first song (an empty
// object without songs) and what was written.
struct Reading {
    // The three references are borrowed; a Reading must not outlive the draft, expectations and
    // settings it was built from.
    const StoredDraft& stored;
    const ReadbackExpectations& want;
    const Settings& settings;
    const Json& first;
    // Brand and language are held as JSON once, so each check can compare them with same_value
    // without rebuilding them.
    Json brand;
    Json language;
};

// One check's entry for the failure message, or nothing when it passes.
using Entry = std::optional<std::string>;

// An entry made of items by `text`: nothing without items.
Entry items_entry(std::string (*text)(const std::vector<std::string>&),
                  const std::vector<std::string>& items) {
    if (items.empty()) return std::nullopt;
    return text(items);
}

// One stored song is expected per uploaded audio file.
Entry song_count(const Reading& r) {
    size_t count = r.stored.songs.size(), n = r.want.audio.size();
    if (count == n) return std::nullopt;
    return messages::song_count_differs(count, n);
}

Entry album_type(const Reading& r) {
    // The expected type comes from the audio count passed as decimal text; three files ask for
    // album_type_for_audio_count("3").
    const Json expected(album_type_for_audio_count(std::to_string(r.want.audio.size())));
    const Json* got = member(r.stored.album, "album_type");
    if (same_value(got, expected)) return std::nullopt;
    return messages::album_type_differs(readable_value(got));
}

Entry song_list_empty(const Reading& r) {
    if (!r.stored.songs.empty()) return std::nullopt;
    return messages::kSongListEmpty;
}

Entry pay_pattern(const Reading& r) {
    const Json* got = member(r.first, "pay_pattern");
    // Only the first song is checked; 3 as an integer or as 3.0 matches, the text "3" does not.
    if (same_value(got, Json(3))) return std::nullopt;
    return messages::pay_pattern_differs(readable_value(got));
}

Entry accompaniment(const Reading& r) {
    const Json* got = member(r.first, "has_accom");
    // Because booleans count as numbers, a stored false also passes.
    if (same_value(got, Json(0))) return std::nullopt;
    return messages::accompaniment_differs(readable_value(got));
}

Entry upstream_contract(const Reading& r) {
    // Any non-empty contract_files_id on the first song passes; its value is not compared.
    if (!is_empty_value(member(r.first, "contract_files_id"))) return std::nullopt;
    return messages::kUpstreamContractMissing;
}

// Every song's contract completeness is "no".
Entry contracts_incomplete(const Reading& r) {
    std::vector<std::string> items;
    for (size_t i = 0; i < r.stored.songs.size(); ++i) {
        const Json* v = member(r.stored.songs[i], "contract_complete");
        // Unlike the first-song checks, every song is checked here, and each failing song gets its
        // own labelled item.
        if (!same_value(v, Json(0)))
            items.push_back(messages::song_value(messages::song_label(i), readable_value(v)));
    }
    return items_entry(messages::contracts_not_incomplete, items);
}

// An absent or empty value on either side reads as "".
Entry remark(const Reading& r) {
    const Json* got = member(r.first, "contract_remark");
    // An absent or empty stored remark is compared as "", so an empty issueRemark passes when the
    // service stored nothing; a stored number never matches the expected text.
    const Json compared = is_empty_value(got) ? Json("") : *got;
    if (same_value(&compared, Json(r.want.issue_remark))) return std::nullopt;
    return messages::remark_not_written(readable_value(got));
}

Entry redacted_contract(const Reading& r) {
    // The marker sits in the recording section of the first song; any non-empty value passes.
    if (!is_empty_value(member(StoredDraft::section(r.first, "recording"), "copyright_map_id")))
        return std::nullopt;
    return messages::kRedactedContractMissing;
}

Entry lyric_right(const Reading& r) {
    const Json* got = member(StoredDraft::section(r.first, "origins"), "lyrics_right");
    // Expects 2 when the lyric file carries vocals and 0 otherwise, in the first song's origins
    // section.
    if (same_value(got, Json(r.want.vocal_lyrics ? 2 : 0))) return std::nullopt;
    return messages::lyric_right_differs(readable_value(got));
}

Entry planner(const Reading& r) {
    const Json* got = member(r.first, "planer");
    // The planner list must hold exactly one entry, the configured planner name.
    if (same_value(got, Json::array({r.settings.planner_name}))) return std::nullopt;
    return messages::planner_differs(readable_value(got));
}

Entry brand_id(const Reading& r) {
    const Json* got = member(r.stored.album, "brand_id");
    if (same_value(got, Json(r.settings.brand_id))) return std::nullopt;
    return messages::brand_id_differs(readable_value(got));
}

Entry brand_show_name(const Reading& r) {
    const Json* got = member(r.stored.album, "brand_show_name");
    if (same_value(got, r.brand)) return std::nullopt;
    return messages::brand_name_differs(readable_value(got), r.want.brand);
}

// The copyright owner of every section of every song.
Entry copyright_owners(const Reading& r) {
    std::vector<std::string> items;
    for (size_t i = 0; i < r.stored.songs.size(); ++i) {
        // Every song times three sections: two songs with every owner wrong give six items.
        for (const char* key : kSectionKeys) {
            const Json* owner =
                member(StoredDraft::section(r.stored.songs[i], key), "original_copyright_name");
            if (!same_value(owner, r.brand))
                items.push_back(messages::song_section_value(messages::song_label(i), key,
                                                             readable_value(owner)));
        }
    }
    return items_entry(messages::copyright_owners_differ, items);
}

Entry album_language(const Reading& r) {
    const Json* got = member(r.stored.album, "language");
    if (same_value(got, r.language)) return std::nullopt;
    return messages::album_language_differs(readable_value(got), r.want.language);
}

Entry song_languages(const Reading& r) {
    std::vector<std::string> items;
    for (const Json& song : r.stored.songs) {
        const Json* v = member(song, "language");
        // These items carry only the stored values, without song labels, unlike the other per-song
        // lists.
        if (!same_value(v, r.language)) items.push_back(readable_value(v));
    }
    if (items.empty()) return std::nullopt;
    return messages::song_languages_differ(items, r.want.language);
}

// Name and version of each track, as far as both lists go.
Entry names_and_versions(const Reading& r) {
    std::vector<std::string> items;
    const auto& songs = r.stored.songs;
    // Only as many tracks as both lists hold are compared; with three uploads and two stored
    // songs, the third is covered by the song_count entry alone.
    for (size_t i = 0; i < std::min(r.want.audio.size(), songs.size()); ++i) {
        // The expected name and version are derived from the upload's file name and the artist
        // field.
        auto [name, version] = song_name_and_version(r.want.audio[i].file_name, r.want.artist);
        const Json* got_name = member(songs[i], "name");
        const Json* note = member(songs[i], "version_note");
        // An absent or empty version_note is compared as "", so a track without a version passes.
        const Json got_version = is_empty_value(note) ? Json("") : *note;
        if (!same_value(got_name, Json(name)) || !same_value(&got_version, Json(version)))
            items.push_back(
                messages::name_and_version(messages::song_label(i), readable_value(got_name),
                                           readable_value(&got_version), name, version));
    }
    return items_entry(messages::names_and_versions_differ, items);
}

// One row of kChecks: songs_only rows read the first song and are skipped without songs, since
// song_list_empty already reports that case.
struct Check {
    Entry (*run)(const Reading&);
    bool songs_only;  // skipped when the song list is empty
};

// The checks in the order of their entries in the failure message.
constexpr Check kChecks[] = {
    {song_count, false},
    {album_type, false},
    {song_list_empty, false},
    {pay_pattern, true},
    {accompaniment, true},
    {upstream_contract, true},
    {contracts_incomplete, false},
    {remark, true},
    {redacted_contract, true},
    {lyric_right, true},
    {planner, true},
    {brand_id, false},
    {brand_show_name, false},
    {copyright_owners, false},
    {album_language, false},
    {song_languages, false},
    {names_and_versions, false},
};

}  // namespace

// Text is returned without quotes so it reads as the service stored it; an absent value gets the
// fixed not-returned marker.
std::string readable_value(const Json* value) {
    if (value == nullptr) return messages::kNotReturned;
    if (value->is_string()) return value->get<std::string>();
    return json_text(*value);
}

std::vector<std::string> readback_differences(const Json& reply, const ReadbackExpectations& want) {
    const StoredDraft stored(reply);
    // Static so that `first` can refer to it after this call returns; both branches are const
    // lvalues, so `first` refers into the stored songs without a copy.
    static const Json kNoSong = Json::object();
    const Reading reading{.stored = stored,
                          .want = want,
                          .settings = settings(),
                          .first = stored.songs.empty() ? kNoSong : stored.songs.front(),
                          .brand = Json(want.brand),
                          .language = Json(want.language)};
    std::vector<std::string> out;
    for (const Check& check : kChecks) {
        // Song-only checks are skipped here rather than inside each check.
        if (check.songs_only && stored.songs.empty()) continue;
        if (Entry entry = check.run(reading)) out.push_back(std::move(*entry));
    }
    return out;
}

void validate_readback(service::ServiceSession& session, const Json& album_id,
                       const ReadbackExpectations& want) {
    // The same text form serves the request and both failure messages.
    const std::string id = text_form(album_id);
    Json parsed = service::read_draft(session, id);
    // A refused read throws before any comparison is made.
    if (!service::common_success(parsed)) {
        throw std::runtime_error(messages::readback_refused(service::reply_message(parsed), id));
    }
    std::vector<std::string> differences = readback_differences(parsed, want);
    // All differences go into one exception, so a single failure reports every mismatch.
    if (!differences.empty()) throw std::runtime_error(messages::readback_failed(id, differences));
}

void validate_readback(service::ServiceSession& session, const Json& album_id,
                       const AudioList& audio, const ReleaseFields& fields, bool vocal_lyrics,
                       const std::string& release_brand, std::int64_t selected_language) {
    // The remaining expectation fields are taken directly from the arguments.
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
