// The release field rules: pure functions that turn what the page sends
// (text fields, audio file names, lyric bytes) into values of the draft
// document. The pipeline uses them to write a draft and the read-back check
// uses them again to compute what the stored draft must hold, so each gives
// the same result for the same input every time. An absent value is passed as
// empty text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "draft/types.h"

namespace gadri::draft {

// Names cut at "," and "，", trimmed, empty pieces dropped, first occurrence kept.
std::vector<std::string> split_release_artists(std::string_view text);

// The credit split, or the fallback split when the credit is empty text.
std::vector<std::string> split_credit_people(std::string_view credit, std::string_view fallback = {});

// "album" (6 or more), "ep" (2 to 5) or "single"; non-integer text counts as 1.
std::string album_type_for_audio_count(std::string_view count);

// The trimmed `brand` field, or the account's default brand.
std::string release_brand(const ReleaseFields& fields);

// The first language code other than 9; 9 when none or when any piece is bad.
std::int64_t primary_language(std::string_view codes);

// (track name, version) of an audio file name.
std::pair<std::string, std::string> song_name_and_version(std::string_view file_name,
                                                          std::string_view artist);

// (lyric head, lyric body) of a lyric file's bytes.
std::pair<std::string, std::string> lyric_fields_from_txt(std::string_view bytes);

}  // namespace gadri::draft
