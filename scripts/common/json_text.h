// The one JSON text writer of the program.
//
// Every JSON text that the program writes (replies, service documents, trace
// files) goes through here, so that all of them share one format: keys in the
// order the document was built, ", " between members and ": " after keys.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace gadri {

using Json = nlohmann::ordered_json;

struct JsonStyle {
    // Write every non-ASCII character as \uXXXX (UTF-16 surrogate pairs beyond
    // U+FFFF), so that the text is pure ASCII.
    bool ascii_only = false;
    // Indent nested values by this many spaces per level; negative = one line.
    int indent = -1;
};

std::string json_text(const Json& value, JsonStyle style = {});

// Parses JSON text; throws nlohmann::json::exception on malformed input.
Json parse_json(std::string_view text);

}  // namespace gadri
