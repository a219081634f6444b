// Decoding bytes of a named character set into UTF-8 text, through ICU.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace gadri {

// The bytes decoded from `charset` (any name or alias ICU knows, compared
// without regard to case) into UTF-8, every undecodable sequence replaced by
// U+FFFD. UTF-8 itself is decoded by utf8_with_replacement. Nothing when the
// charset name is empty or not recognised.
std::optional<std::string> decode_charset(std::string_view bytes, std::string_view charset);

// GB 18030 bytes as UTF-8 text, undecodable sequences replaced by U+FFFD.
std::string decode_gb18030(std::string_view bytes);

}  // namespace gadri
