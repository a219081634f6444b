// MIME header values: the boundary parameter of a request's Content-Type,
// the header block of each part of a multipart body, the parameters of a
// Content-Disposition or Content-Type (with the RFC 2231 continuations and
// extended values), and the last component of a file name. The multipart
// reader uses all of them; the service client reads the charset of a reply's
// Content-Type with the same parameter parser.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gadri {

// The boundary parameter of a Content-Type value: the leftmost place that is
// the start of the value or a ";", then white space, then "boundary=" in any
// case, then either a quoted run of one or more characters (taken literally)
// or a run of characters other than ";" and white space (quotes included).
// The value is read as ISO-8859-1. Nothing when no place matches.
std::optional<std::string> multipart_boundary(std::string_view content_type);

// A parameter of a MIME header value (`Content-Disposition`, `Content-Type`),
// the value being UTF-8 text: names match without regard to case and the
// first occurrence counts; quoted strings lose their quotes and backslashes
// escape the next character; RFC 2231 continuations are joined in number
// order and extended values are decoded with their charset. Ordinary percent
// escapes are kept.
std::optional<std::string> mime_parameter(std::string_view header_value, std::string_view name);

// The last component of a file name: what follows the last "/", skipping
// empty components and ".". Backslashes are ordinary characters.
std::string file_name_last_component(std::string_view name);

// A part's header block, as a mail header parser reads it: "Name: value"
// lines, continuation lines folded into the previous value, the first line
// that is neither ending the headers. Bytes outside ASCII read as UTF-8.
class PartHeaders {
  public:
    explicit PartHeaders(std::string_view block);

    // The first header of that name (given in lower case), or null.
    const std::string* get(std::string_view lower_name) const;

  private:
    std::vector<std::pair<std::string, std::string>> headers_;
};

}  // namespace gadri
