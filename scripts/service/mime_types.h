// File name to MIME type, by the name's last extension, without regard to
// case, from a built-in table of the common types.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace gadri::service {

// The text after the name's last ".", provided that dot is neither the first
// nor the last character of the name; otherwise "" (README, "a.", ".wav").
std::string name_extension(std::string_view name);

// The MIME type of a file name, or nothing for a name without an extension
// or with one that the table lacks.
std::optional<std::string> mime_type_of(std::string_view name);

}  // namespace gadri::service
