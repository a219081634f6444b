// The instrumental draft tool: creates the one fixed instrumental release of
// the release profile as a draft through the service's second album endpoint,
// and keeps a trace file of the exchange for diagnosis.
//
// The materials are either uploaded from the release's folder, or given as
// file ids registered earlier. The request only ever carries the draft flag.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_text.h"
#include "common/settings.h"
#include "service/session.h"

namespace gadri::tool {

// Where the trace files go, relative to the working directory.
inline constexpr std::string_view TRACE_DIR = "logs/nadiro-draft-traces";
inline constexpr std::string_view kEndpoint = "/legal/albumsApi";

// Fixed values that go with the release profile.
inline constexpr std::string_view kBrand = "Brevan";
inline constexpr std::string_view kVersionNote = "氛围版";
inline constexpr std::string_view kLyricFileName = "纯音乐歌词.txt";
inline constexpr std::string_view kCoverFileName = "专辑封面.png";

struct Material {
    std::string role;  // "audio", "cover", "lyrics" or "contract"
    std::filesystem::path path;
};

// The release's four materials under its folder, in upload order.
std::vector<Material> builtin_materials(const ReleaseProfile& profile);

// The tool's notion of true: anything but false, null, a number equal to 0,
// empty text, an empty list or an empty object.
bool is_true(const Json& value);

// File ids from the command-line argument: a JSON object of ids by role.
// "skip_lyrics" is removed; when true, "lyrics" goes with it. The ids keep
// the JSON type given. Fails when the text is not a JSON object.
Json file_ids_from_argument(std::string_view argument);

// Fails unless "audio", "cover" and "contract" are present, each an integer
// or text, and "lyrics", unless missing, is one too.
void check_file_ids(const Json& files);

// The request document for these file ids. `request_time` is local time as
// "%Y-%m-%d %H:%M:%S"; its first ten characters are the request date.
Json request_document(const ReleaseProfile& profile, const Settings& settings, const Json& files,
                      const std::string& request_time);

// Uploads and registers the release's materials in order, printing a
// progress line after each; fails at the first one that is missing.
Json upload_builtin_materials(service::ServiceSession& session, const ReleaseProfile& profile,
                              std::ostream& out);

// Sends the request document for `files`, writes the trace file, prints the
// trace line and returns the reply's JSON body. Fails on ids lacking a
// required role (before anything is made or sent), on an HTTP error status
// and on a reply that is not JSON (the trace folder exists then, but no
// trace file is written).
Json create_draft(service::ServiceSession& session, const Json& files, std::ostream& out);

// The last line: `code`, `message` and `data` of the reply (null where it
// lacks one), non-ASCII characters as themselves.
std::string final_line(const Json& reply);

// The whole run after the session is open: `args` are the command-line
// arguments after the program name.
void run(service::ServiceSession& session, const std::vector<std::string>& args, std::ostream& out);

// The release that the tool creates: the [release] table of the settings.
// Without one there is nothing to create, and a SettingsError names the
// table, the file and the example file.
const ReleaseProfile& release_profile(const Settings& settings);

std::string usage(const Settings& settings);

}  // namespace gadri::tool
