// The request document that creates the release profile's instrumental
// release as a draft, and the check of the file ids it is built from. Pure:
// nothing here reads files, the clock or the network, so the whole document
// is in one place and follows from its arguments alone.
#pragma once

#include <string>
#include <string_view>

#include "common/json_text.h"
#include "common/settings.h"

namespace gadri::tool {

// Fixed values that go with the release profile.
inline constexpr std::string_view kBrand = "Brevan";
inline constexpr std::string_view kVersionNote = "氛围版";
inline constexpr std::string_view kLyricFileName = "纯音乐歌词.txt";
inline constexpr std::string_view kCoverFileName = "专辑封面.png";

// Fails unless "audio", "cover" and "contract" are present, each an integer
// or text, and "lyrics", unless missing, is one too.
void check_file_ids(const Json& files);

// The request document for these file ids. `request_time` is local time as
// "%Y-%m-%d %H:%M:%S"; its first ten characters are the request date.
Json request_document(const ReleaseProfile& profile, const Settings& settings, const Json& files,
                      const std::string& request_time);

}  // namespace gadri::tool
