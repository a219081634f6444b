// The instrumental draft tool: creates the one fixed instrumental release of
// the release profile as a draft through the service's second album endpoint,
// and keeps a trace file of the exchange for diagnosis.
//
// The materials are either uploaded from the release's folder, or given as
// file ids registered earlier. The request only ever carries the draft flag.
#pragma once

#include <cstdint>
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

struct Material {
    std::string role;  // "audio", "cover", "lyrics" or "contract"
    std::filesystem::path path;
};

// The release's four materials under its folder, in upload order.
std::vector<Material> builtin_materials(const ReleaseProfile& profile);

// Uploads and registers the release's materials in order, printing a
// progress line after each; fails at the first one that is missing. With
// `progress`, each upload's bytes are shown there while it goes up, on one
// line rewritten in place ("\r"); `out` gets nothing more.
Json upload_builtin_materials(service::ServiceSession& session, const ReleaseProfile& profile,
                              std::ostream& out, std::ostream* progress = nullptr);

// "上传 audio：1.5 / 24.0 MiB（6%）": one state of an upload's progress line.
std::string upload_progress_line(const std::string& role, std::uint64_t sent, std::uint64_t total);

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
void run(service::ServiceSession& session, const std::vector<std::string>& args, std::ostream& out,
         std::ostream* progress = nullptr);

// The release that the tool creates: the [release] table of the settings.
// Without one there is nothing to create, and a SettingsError names the
// table, the file and the example file.
const ReleaseProfile& release_profile(const Settings& settings);

}  // namespace gadri::tool
