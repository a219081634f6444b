// The one JSON text writer of the program.
//
// Every JSON text that the program writes (replies, service documents, trace
// files) goes through here, so that all of them share one format: keys in the
// order the document was built, ", " between members and ": " after keys.
#pragma once

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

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

// The deepest nesting of lists and objects that parse_json accepts. Real
// documents (form fields, service replies, the tool's argument) stay within a
// dozen levels. Copying, comparing, destroying and writing a value all recurse
// once per level, so the bound is what keeps a hostile text from running a
// thread off the end of its stack.
inline constexpr int kMaxJsonDepth = 256;

// A JSON text nested deeper than kMaxJsonDepth. The message names the bound
// and quotes nothing of the text.
class JsonTooDeep : public std::runtime_error {
public:
    explicit JsonTooDeep(int limit);
};

// The one reader of JSON text that comes from outside the program. The
// nesting depth is checked first, in one pass without recursion, before any
// value is built; then the text is parsed. Throws JsonTooDeep, or
// nlohmann::json::exception on malformed input.
Json parse_json(std::string_view text);

// Throws JsonTooDeep when the text nests lists and objects deeper than
// `limit`. Brackets inside strings do not count. Exact for well-formed JSON;
// for malformed text it may over-count, which only makes the parse fail
// earlier.
void check_json_depth(std::string_view text, int limit = kMaxJsonDepth);

}  // namespace gadri
