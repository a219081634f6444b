// The read-back validation: after the update write, the draft is read back
// once and compared field by field with what was written. Every difference is
// collected, and any difference fails the request with one message that lists
// them all. The draft stays at the service as stored; nothing is repaired.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/json_text.h"
#include "draft/types.h"
#include "service/session.h"

namespace gadri::draft {

// What the stored draft must hold.
struct ReadbackExpectations {
    AudioList audio;            // (file id, file name) per audio file, upload order
    std::string artist;         // the `artist` field
    std::string issue_remark;   // the `issueRemark` field
    bool vocal_lyrics = false;  // the first lyric file's name contains "带人声"
    std::string brand;          // release_brand of the fields
    std::int64_t language = 9;  // primary_language of `languages`
};

// The differences between a detail reply (already read as JSON) and the
// expectations: one entry per failing check, in check order; empty when the
// stored draft passes.
std::vector<std::string> readback_differences(const Json& reply, const ReadbackExpectations& want);

// Reads the draft back (GET /legal/new-issue/detail, id and scene "all") and
// checks it. Returns when it passes; otherwise throws std::runtime_error with
// "授权信息回读验收失败（album_id=…）：…" listing every difference, or
// "草稿详情验收失败：…" when the service refuses the read. A reply that is not
// JSON fails with ConnectorError("Nadiro /legal/new-issue/detail", …, status).
void validate_readback(service::ServiceSession& session, const Json& album_id,
                       const ReadbackExpectations& want);
// The same, with the expectations taken from the run: `artist` and
// `issueRemark` of the fields, the release brand and the selected language.
void validate_readback(service::ServiceSession& session, const Json& album_id,
                       const AudioList& audio, const ReleaseFields& fields, bool vocal_lyrics,
                       const std::string& release_brand, std::int64_t selected_language);

// Readable form of a value inside a difference entry: text unchanged, numbers
// in decimal, true/false, null, "（未返回）" for an absent value, lists and
// objects as JSON text.
std::string readable_value(const Json* value);

}  // namespace gadri::draft
