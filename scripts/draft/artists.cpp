/*
 * Builds and checks artist records in the SingerValue shape. singer_value fills that shape from a
 * record, taking the first filled spelling of each key. singer_candidates_from_reply walks a
 * search reply down to its record list and keeps only records that have an id.
 * selected_nadiro_singers matches each performer of the artist field against the page's JSON
 * selection by requested name and refuses any performer whose entry lacks an id. Search candidates
 * and confirmed choices both pass through singer_value, so both come out in the same shape.
 */
#include "draft/artists.h"

#include <map>
#include <stdexcept>

#include "common/unicode.h"
#include "draft/field_rules.h"
#include "draft/messages.h"
#include "draft/values.h"
#include "service/draft_api.h"

namespace gadri::draft {
namespace {

// Keys copied from the record as they stand (null when absent).
constexpr const char* kPlainKeys[] = {"qq_music_homepage", "wangyi_homepage", "douyin_homepage",
                                      "qishui_homepage",   "kugou_homepage",  "qq_music_fans",
                                      "kugou_fans",        "douyin_fans"};

// The first of `keys` whose value holds something, or nullptr.
const Json* first_filled(const Json& record, std::initializer_list<const char*> keys) {
    // Keys are tried in the order given, so an earlier spelling wins even when a later one is also
    // filled; a key that is present but empty by is_empty_value falls through to the next.
    for (const char* key : keys) {
        const Json* v = member(record, key);
        if (!is_empty_value(v)) return v;
    }
    return nullptr;
}

}  // namespace

SingerValue singer_value(const std::string& name, const Json& record) {
    SingerValue out = Json::object();
    out["singer_name"] = name;
    const Json* id = first_filled(record, {"singer_id", "tmeSingerId"});
    // The id is stored through text_form, and an absent id becomes empty text, which is what
    // singer_candidates_from_reply tests to drop a record.
    out["singer_id"] = id ? text_form(*id) : std::string();
    const Json* pic = first_filled(record, {"singer_pic", "singerPic"});
    // A missing picture becomes empty text, while a missing plain key below becomes null.
    out["singer_pic"] = pic ? *pic : Json("");
    for (const char* key : kPlainKeys) {
        const Json* v = member(record, key);
        // A plain key that is present is copied even when empty or null; only absence gives null.
        out[key] = v ? *v : Json(nullptr);
    }
    return out;
}

std::string singer_record_name(const Json& record) {
    const Json* name = first_filled(record, {"singer_name", "singerName", "name"});
    return name ? trim(text_form(*name)) : std::string();
}

std::vector<SingerValue> singer_candidates_from_reply(const Json& reply) {
    // A reply that is not an object is an error, but missing or empty data means no candidates
    // rather than a failure.
    if (!reply.is_object()) throw std::runtime_error(messages::kArtistReplyNotObject);
    const Json* data = member(reply, "data");
    if (is_empty_value(data)) return {};
    if (!data->is_object()) throw std::runtime_error(messages::kArtistDataNotObject);
    // data.data is read only when data.list is absent or empty.
    const Json* records = first_filled(*data, {"list", "data"});
    if (records == nullptr) return {};
    if (!records->is_array()) throw std::runtime_error(messages::kArtistListNotList);
    std::vector<SingerValue> out;
    for (const Json& record : *records) {
        if (!record.is_object()) throw std::runtime_error(messages::kArtistRecordNotObject);
        SingerValue value = singer_value(singer_record_name(record), record);
        // singer_value always writes a string under singer_id, so this reference read holds for
        // every record.
        if (!value["singer_id"].get_ref<const std::string&>().empty())
            out.push_back(std::move(value));
    }
    return out;
}

std::vector<SingerValue> nadiro_singer_candidates(service::ServiceSession& session,
                                                  const std::string& name) {
    return singer_candidates_from_reply(service::search_singers(session, name));
}

std::vector<SingerValue> selected_nadiro_singers(std::string_view artist,
                                                 std::string_view selected_artists) {
    std::vector<std::string> performers = split_release_artists(artist);
    if (performers.empty()) throw std::runtime_error(messages::kNoPerformers);

    Json selection = Json::array();
    // A blank selection stays an empty list, so each performer then fails with
    // artist_not_confirmed rather than the invalid-choice message.
    if (!trim(selected_artists).empty()) {
        // A text nested too deep keeps the reader's own message (JsonTooDeep
        // passes through): it is refused for its size, not for its syntax.
        try {
            selection = parse_json(selected_artists);
        } catch (const Json::exception&) {
            // Any other parse error becomes null, so it reaches the same not-a-list message as
            // well-formed text of the wrong type.
            selection = nullptr;
        }
        if (!selection.is_array()) throw std::runtime_error(messages::kArtistChoiceInvalid);
    }

    // By requested name; a later entry for the same name wins.
    std::map<std::string, const Json*> by_name;
    // Entries that are not objects are skipped. A missing or null requested_name gives the key "",
    // which no performer matches because split_release_artists drops empty names.
    for (const Json& entry : selection) {
        if (!entry.is_object()) continue;
        const Json* requested = member(entry, "requested_name");
        std::string key = requested && !requested->is_null() ? trim(text_form(*requested)) : "";
        by_name[key] = &entry;
    }

    std::vector<SingerValue> out;
    for (const std::string& performer : performers) {
        auto it = by_name.find(performer);
        const Json* id = it == by_name.end() ? nullptr : member(*it->second, "singer_id");
        // When no entry matches, id is null, and is_empty_value is checked first (as on data
        // above), so the id and the entry are only read when the entry exists.
        if (is_empty_value(id) || trim(text_form(*id)).empty())
            throw std::runtime_error(messages::artist_not_confirmed(performer));
        // The value is built under the performer's own name, not the entry's requested_name or
        // singer_name.
        out.push_back(singer_value(performer, *it->second));
    }
    return out;
}

}  // namespace gadri::draft
