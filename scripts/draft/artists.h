// Artist lookup and confirmation.
//
// Artist names are not unique at the service, so the connector never picks
// among namesakes: the page searches (nadiro_singer_candidates behind GET
// /artist-search), the user chooses, and the draft request carries the choices
// in `selectedArtists`, which selected_nadiro_singers checks before anything is
// uploaded. Both sides normalise artist records to one shape, the SingerValue,
// which is also the shape of `tme_singers` in the draft document.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/json_text.h"
#include "service/session.h"

namespace gadri::draft {

// A JSON object of eleven keys, always all present, in this order:
// singer_name, singer_id (text), singer_pic, qq_music_homepage,
// wangyi_homepage, douyin_homepage, qishui_homepage, kugou_homepage,
// qq_music_fans, kugou_fans, douyin_fans.
using SingerValue = Json;

// The SingerValue of `record` (a search record, whose keys may be camel case,
// or an entry that the page sent back) under the given name. Keys of the
// record beyond those eleven (and their camel-case forms) are not carried over.
SingerValue singer_value(const std::string& name, const Json& record);

// The record's artist name: singer_name, else singerName, else name, trimmed;
// empty text when none holds a value.
std::string singer_record_name(const Json& record);

// The candidates of a search reply (already read as JSON): every record of
// data.list, or else of data.data, that has an id, in the service's order,
// namesakes included. Throws std::runtime_error for a reply of another shape.
std::vector<SingerValue> singer_candidates_from_reply(const Json& reply);

// Searches the service's artist index for `name` (first page, 20 records).
// A reply that is not JSON fails with ConnectorError("艺人查询（{name}）", ...,
// the reply's status); other failures are plain.
std::vector<SingerValue> nadiro_singer_candidates(service::ServiceSession& session,
                                                  const std::string& name);

// One SingerValue per performer of `artist`, in performer order, each built
// from the page's confirmed entry for that performer (`selectedArtists`, a
// JSON list) under the performer's own name. Throws std::runtime_error with
// the message for the page when a performer is missing or unconfirmed or the
// selection is not a JSON list. Calls no service.
std::vector<SingerValue> selected_nadiro_singers(std::string_view artist,
                                                 std::string_view selected_artists);

}  // namespace gadri::draft
