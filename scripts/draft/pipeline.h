// The draft creation pipeline: one release request in, one saved draft album
// at the service out. Stages run strictly in order; the first failure ends the
// run and nothing already done at the service is undone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/json_text.h"
#include "draft/progress.h"
#include "draft/types.h"
#include "service/http_client.h"

namespace gadri::draft {

// Largest lyric file a draft request may carry. Real lyric texts are a few
// kilobytes; in "txt-fill" mode the text is read whole and travels in the
// update and its read-back several times over, so the cap keeps that work a
// few MiB whatever file lands in the lyric slot (an audio file by mistake).
inline constexpr std::uint64_t kMaxLyricFileBytes = 1u << 20;

// Runs every stage for one request and returns the new album's id, as the
// service gave it. A lyric file above kMaxLyricFileBytes is refused before
// anything is uploaded. `tmp` is a directory of this run alone; the audio,
// cover, lyric and contract files are placed there under their own names
// before they are uploaded, and nothing is ever written outside it. Throws
// ConnectorError for a reply that is not JSON, std::runtime_error otherwise.
// An observer, when given, hears the run's start, stages, upload bytes and
// end on this thread; it changes nothing that is sent.
Json _do_draft_work(ReleaseFields fields, const FormFiles& form_files,
                    const std::filesystem::path& tmp, DraftObserver* observer = nullptr);

// A further track made from the first song: a deep copy without the
// service's ids, named after `filename`, with its own audio file id.
Json copied_song(const Json& song, std::int64_t audio_id, const std::string& filename,
                 const std::string& artist, bool vocal_lyrics);

// The stages that work on documents alone, so that each can be checked
// without a service. _do_draft_work runs them between its service calls.

// Stage 4: a declared track count that is not 0 must match the audio files
// that arrived; throws the count message otherwise.
void check_declared_count(const ReleaseFields& fields, const std::vector<FormFile>& audio_files);

// Stage 9: the first write made from the template, carrying every confirmed
// artist, no cover, and the template song's own material ids.
Json first_write(const Json& tmpl, const ReleaseFields& fields, const FileIds& ids,
                 const std::vector<Json>& singers);

// Stage 10: the album id of a create reply; throws the reply's message (or
// the fixed refusal) when it fails, or when it lacks data.album_id.
Json created_album_id(const Json& reply);

// What stage 12 writes into the draft as read back after the create.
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

// Stage 12: the update document built from the read-back reply.
Json update_document(const Json& detail, const UpdateInputs& in);

// Stage 15: the check that the new album is among the rows of the pending
// list searched by the release's song name (throws the "not listed" message).
void check_pending_list(const Json& listing, const std::string& album_text);

}  // namespace gadri::draft
