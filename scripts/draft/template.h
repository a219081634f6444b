// The draft document and the template that every first write starts from.
//
// The service turns away draft documents that miss keys of its full form, so
// the first write is never assembled key by key: it starts from a draft that
// the service itself stored for this account (the template) or, when none can
// be read, from a built-in copy of such a document. The builder removes what
// identifies the stored album and song, overwrites every release-specific
// value and adds the envelope keys.
//
// Key order: setting a key that a document already has keeps its position; a
// new key goes at the end, in the order in which the code sets the keys. Json
// (an ordered_json) does exactly this on assignment, so the functions here
// simply set keys in the order they must appear.
#pragma once

#include <optional>
#include <vector>

#include "common/json_text.h"
#include "draft/artists.h"
#include "draft/types.h"
#include "service/session.h"

namespace gadri::draft {

// The service's draft document of one album: `album`, `songList`, `groupList`
// and the envelope keys, plus whatever further keys a stored draft carries.
using DraftModel = Json;

// Sets the eight top-level keys that every draft write carries, in this order:
// from "legal", draft 1, is_manager 1, tag "manage", scene "all", songs_del [],
// singer_sources [], groupList [].
void set_draft_envelope(DraftModel& doc);

// A new copy of the built-in model: an empty first-step draft of the service,
// ids included. Every call builds a separate document.
DraftModel fallback_create_template();

// The first acceptable stored draft of the account, else the built-in model.
// Candidates: the configured template ids, then the ids of the pending list,
// each read once (by text form) with one detail request, until one answers
// with success and a non-empty album and song list. A transport failure, a
// reply that is not JSON (ConnectorError with the request's name and the
// reply's status) or a reply of the wrong shape ends the search with that
// failure.
DraftModel load_create_template(service::ServiceSession& session);

// The two readings of the search, on replies already read as JSON. The ids of
// a list reply's rows that are present and neither null, zero nor empty text,
// in list order and JSON type; and the `data` of a detail reply when it can
// serve as a template: the reply passes the common success test and its data
// holds a non-empty album object and a non-empty song list. Both throw
// std::runtime_error for a reply of the wrong shape (not an object, `data`
// neither empty nor an object, a `list` that is not a list of objects).
std::vector<Json> template_ids_from_list(const Json& reply);
std::optional<DraftModel> template_from_detail(const Json& reply);

// The first-write document built from `tmpl` (left unchanged): one song, the
// stored identities removed, the release's values set, the envelope added.
// Throws std::runtime_error when the template has no album, no song, or a song
// without its recording, lyrics or composing section.
DraftModel create_payload_from_template(const DraftModel& tmpl, const ReleaseFields& fields,
                                        const FileIds& file_ids, const SingerValue& singer);

}  // namespace gadri::draft
