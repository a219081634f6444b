// Text helpers shared by every part of the program: UTF-8 decoding with
// replacement, the program's one notion of white space and trimming, and
// integer text over every Unicode decimal digit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace gadri {

// Decodes the UTF-8 sequence that starts at s[i]. An ill-formed sequence
// yields U+FFFD and consumes its maximal valid prefix (at least one byte), as
// the Unicode standard recommends. *len receives the number of bytes consumed.
char32_t decode_utf8_at(std::string_view s, size_t i, size_t* len);

void append_utf8(std::string& out, char32_t cp);

// Bytes read as UTF-8, every ill-formed sequence replaced by U+FFFD.
std::string utf8_with_replacement(std::string_view bytes);

// True when the bytes are well-formed UTF-8: no overlong forms, no surrogate
// code points, nothing above U+10FFFF and no truncated sequence.
bool is_strict_utf8(std::string_view bytes);

// The 29 white-space characters: U+0009..U+000D, U+001C..U+001F, U+0020,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and
// U+3000. U+200B and U+FEFF are not white space.
bool is_white_space(char32_t cp);

// Removes white space from both ends of valid UTF-8 text.
std::string trim(std::string_view text);

// True for a decimal digit: any character of general category Nd.
bool is_decimal_digit(char32_t cp);

// Integer text: after trimming, an optional sign and one or more decimal
// digits (any character of general category Nd). `digits` holds the value's
// ASCII digits without leading zeros ("0" for zero), so values of any width
// can be compared.
struct IntegerText {
    bool negative = false;
    std::string digits;

    // The value when it fits in 64 bits; else the nearest bound.
    std::int64_t clamped() const;
    // Signed comparison against a machine integer.
    int compare(std::int64_t other) const;
};
std::optional<IntegerText> parse_integer_text(std::string_view text);

// The text as ISO-8859-1 bytes, or nothing when a character lies outside it.
std::optional<std::string> to_latin1(std::string_view utf8);

// Percent escapes (%XX, hex digits of either case) decoded to bytes; a "%"
// without two hex digits after it stays as it is.
std::string percent_decode(std::string_view text);

// Bytes percent-encoded with upper-case hex digits. ASCII letters, digits and
// "-._~" stay as they are, and so do the bytes listed in `keep`; with
// `space_as_plus` a space becomes "+" (form data).
std::string percent_encode(std::string_view bytes, std::string_view keep = {},
                           bool space_as_plus = false);

// Lower-cases ASCII letters only.
std::string ascii_lower(std::string_view text);

// Equal when lower-cased as ascii_lower does: for protocol names such as
// header names and tokens.
bool ascii_iequals(std::string_view a, std::string_view b);

// Removes spaces and tabs from both ends: the optional white space around
// protocol values such as header values and list items.
std::string_view trim_blanks(std::string_view text);

}  // namespace gadri
