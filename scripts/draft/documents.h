// The documents that the pipeline writes to the service: the first write
// made from the template, the update written into the draft as read back
// after the create, and the further tracks copied from the first song. They
// work on JSON alone, so each can be checked without a service.
//
// The update is built in sections, each in its own function below: the
// album's keys, the first song's keys, and the first song's rights
// (origins, recording, then lyrics and composition following the recording).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/json_text.h"
#include "draft/types.h"

namespace gadri::draft {

// The first write made from the template, carrying every confirmed artist,
// no cover, and the template song's own material ids.
Json first_write(const Json& tmpl, const ReleaseFields& fields, const FileIds& ids,
                 const std::vector<Json>& singers);

// What the update writes into the draft as read back after the create.
struct UpdateInputs {
    std::string album_text;  // the album id as text, for messages
    ReleaseFields fields;    // audioCount already set to the real count
    FileIds ids;
    AudioList audio;
    std::vector<Json> singers;  // the confirmed artists
    std::string issue_time;     // "%Y-%m-%d %H:%M:%S"
    std::string brand;          // release brand
    std::int64_t language = 9;  // selected language
    std::string lyric_head;
    std::string lyric_body;
    bool vocal_lyrics = false;
};

// The update document built from the read-back reply: the album section,
// the first song's section and its rights, then one copied song per further
// audio file, and the album type for the number of tracks.
Json update_document(const Json& detail, const UpdateInputs& in);

// A further track made from the first song: a deep copy without the
// service's ids, named after `filename`, with its own audio file id.
Json copied_song(const Json& song, std::int64_t audio_id, const std::string& filename,
                 const std::string& artist, bool vocal_lyrics);

}  // namespace gadri::draft
