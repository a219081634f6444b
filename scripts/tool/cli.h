// The tool's command line: the file ids that its one argument gives, and the
// usage text that --help prints. Kept apart from the run, which takes the
// ids already parsed.
#pragma once

#include <string>
#include <string_view>

#include "common/json_text.h"
#include "common/settings.h"

namespace gadri::tool {

// File ids from the command-line argument: a JSON object of ids by role.
// "skip_lyrics" is removed; when it holds anything (see is_empty_value),
// "lyrics" goes with it. The ids keep the JSON type given. Fails when the
// text is not a JSON object.
Json file_ids_from_argument(std::string_view argument);

std::string usage(const Settings& settings);

}  // namespace gadri::tool
