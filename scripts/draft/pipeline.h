// The draft creation pipeline: one release request in, one saved draft album
// at the service out. Stages run strictly in order; the first failure ends the
// run and nothing already done at the service is undone.
#pragma once

#include <cstdint>
#include <filesystem>

#include "common/json_text.h"
#include "draft/types.h"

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
Json _do_draft_work(ReleaseFields fields, const FormFiles& form_files,
                    const std::filesystem::path& tmp);

// A further track made from the first song: a deep copy without the
// service's ids, named after `filename`, with its own audio file id.
Json copied_song(const Json& song, std::int64_t audio_id, const std::string& filename,
                 const std::string& artist, bool vocal_lyrics);

}  // namespace gadri::draft
