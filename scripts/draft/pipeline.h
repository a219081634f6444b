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
// service gave it. The stages, in order: open_session, confirm_artists,
// check_materials, upload_audio, upload_other_materials, read_lyrics,
// create_draft, write_details, validate_readback and check_listed. A lyric file above
// kMaxLyricFileBytes is refused before anything is uploaded. `tmp` is a directory of this run
// alone; the audio, cover, lyric and contract files are placed there under their own names before
// they are uploaded, and nothing is ever written outside it. Throws ConnectorError for a reply that
// is not JSON, std::runtime_error otherwise. An observer, when given, hears the run's start,
// stages, upload bytes and end on this thread; it changes nothing that is sent.
Json _do_draft_work(ReleaseFields fields, const FormFiles& form_files,
                    const std::filesystem::path& tmp, DraftObserver* observer = nullptr);

// The stages that work on documents alone, so that each can be checked
// without a service. _do_draft_work runs them between its service calls.

// A declared track count that is not 0 must match the audio files
// that arrived; throws the count message otherwise.
void check_declared_count(const ReleaseFields& fields, const std::vector<FormFile>& audio_files);

// The album id of a create reply; throws the reply's message (or
// the fixed refusal) when it fails, or when it lacks data.album_id.
Json created_album_id(const Json& reply);

// The check that the new album is among the rows of the pending
// list searched by the release's song name (throws the "not listed" message).
void check_pending_list(const Json& listing, const std::string& album_text);

}  // namespace gadri::draft
