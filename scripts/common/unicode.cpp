/*
 * Works on UTF-8 text as byte strings: decoding and encoding single code points, repairing or
 * checking whole strings, Unicode-aware trimming, parsing signed integers written in any script's
 * decimal digits, conversion to Latin-1, percent coding and ASCII case helpers. decode_utf8_at is
 * the shared step: the repair, check, trim, integer and Latin-1 functions all walk their input
 * with it and rely on it always consuming at least one byte. No state is shared between calls.
 */
#include "common/unicode.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <charconv>
#include <limits>

namespace gadri {

// Requires i < s.size(). On malformed input it returns U+FFFD with *len set to the bytes of the
// longest valid prefix, at least 1. For example, "\xE2\x82" at the end of s reaches k=2 past the
// end, so *len is 2.
char32_t decode_utf8_at(std::string_view s, size_t i, size_t* len) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = byte(i);
    if (c < 0x80) {
        *len = 1;
        return c;
    }
    size_t need;
    char32_t cp;
    // lo and hi narrow only the first continuation byte: E0 needs A0..BF (no overlong forms), ED
    // allows 80..9F (no surrogates), F0 needs 90..BF and F4 allows 80..8F (nothing above
    // U+10FFFF).
    unsigned char lo = 0x80, hi = 0xBF;
    // C0 and C1 would only give overlong two-byte forms, so they fall to the else branch with lone
    // continuation bytes and F5..FF.
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        cp = c & 0x0F;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        cp = c & 0x07;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        *len = 1;
        return 0xFFFD;
    }
    size_t k = 1;
    for (; k <= need; ++k) {
        if (i + k >= s.size()) break;
        unsigned char b = byte(i + k);
        if (b < lo || b > hi) break;
        // After the first continuation byte, every later one may span the full 80..BF range.
        lo = 0x80;
        hi = 0xBF;
        cp = (cp << 6) | (b & 0x3F);
    }
    // The offending byte is not counted, so the next call decodes it afresh; in "\xC3A" *len is 1
    // and the 'A' survives.
    if (k <= need) {
        *len = k;
        return 0xFFFD;
    }
    *len = need + 1;
    return cp;
}

// The form is picked by value alone; U+00E9 gives 0xC3 (0xC0|3) then 0xA9 (0x80|0x29).
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string utf8_with_replacement(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        // Copy runs of ASCII at once.
        size_t j = i;
        while (j < bytes.size() && static_cast<unsigned char>(bytes[j]) < 0x80) ++j;
        out.append(bytes.substr(i, j - i));
        i = j;
        if (i >= bytes.size()) break;
        size_t len = 0;
        char32_t cp = decode_utf8_at(bytes, i, &len);
        // An encoded U+FFFD in the input also decodes to 0xFFFD with length 3 and is copied; any
        // other 0xFFFD result is malformed and becomes one U+FFFD, so "\xE2\x82A" yields U+FFFD
        // then "A".
        if (cp == 0xFFFD && !(len == 3 && bytes.substr(i, 3) == "\xEF\xBF\xBD")) {
            append_utf8(out, 0xFFFD);
        } else {
            out.append(bytes.substr(i, len));
        }
        i += len;
    }
    return out;
}

bool is_strict_utf8(std::string_view bytes) {
    size_t i = 0;
    while (i < bytes.size()) {
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        size_t len = 0;
        char32_t cp = decode_utf8_at(bytes, i, &len);
        // The same test as in utf8_with_replacement separates a real U+FFFD from a decoding
        // failure.
        if (cp == 0xFFFD && bytes.substr(i, len) != "\xEF\xBF\xBD") return false;
        i += len;
    }
    return true;
}

bool is_white_space(char32_t cp) {
    // Below 0x85 only tab through carriage return and 0x1C..0x20 count.
    if ((cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20)) return true;
    if (cp < 0x85) return false;
    switch (cp) {
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
        case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

// The first loop skips leading white space. The second moves end past each later non-space code
// point, so inner spaces stay. Malformed bytes decode to U+FFFD, which is not white space, so they
// are kept. "\xC2\xA0ab " gives "ab".
std::string trim(std::string_view text) {
    size_t begin = 0;
    while (begin < text.size()) {
        size_t len = 0;
        char32_t cp = decode_utf8_at(text, begin, &len);
        if (!is_white_space(cp)) break;
        begin += len;
    }
    size_t end = begin;
    size_t i = begin;
    while (i < text.size()) {
        size_t len = 0;
        char32_t cp = decode_utf8_at(text, i, &len);
        i += len;
        if (!is_white_space(cp)) end = i;
    }
    return std::string(text.substr(begin, end - begin));
}

bool is_decimal_digit(char32_t cp) {
    // ICU's general category lets decimal digits of any script count, not only ASCII.
    return u_charType(static_cast<UChar32>(cp)) == U_DECIMAL_DIGIT_NUMBER;
}

namespace {
// The value of an IntegerText when it lies within 64 bits.
std::optional<std::int64_t> integer_value(const IntegerText& n) {
    // The digits are ASCII after parse_integer_text, and from_chars reports a value above 2^64-1
    // as an error. Negative values may reach 2^63: for "-9223372036854775808", ~m+1 wraps to
    // INT64_MIN.
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(n.digits.data(), n.digits.data() + n.digits.size(), magnitude);
    if (ec != std::errc() || end != n.digits.data() + n.digits.size()) return std::nullopt;
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (magnitude > kMax + (n.negative ? 1 : 0)) return std::nullopt;
    if (!n.negative) return static_cast<std::int64_t>(magnitude);
    // -(2^63) has no positive counterpart; negate in unsigned arithmetic.
    return static_cast<std::int64_t>(~magnitude + 1);
}
}  // namespace

std::int64_t IntegerText::clamped() const {
    if (auto v = integer_value(*this)) return *v;
    // Out of range saturates toward the sign.
    return negative ? std::numeric_limits<std::int64_t>::min()
                    : std::numeric_limits<std::int64_t>::max();
}

int IntegerText::compare(std::int64_t other) const {
    auto v = integer_value(*this);
    // A value beyond 64 bits lies beyond every int64, so its sign alone decides.
    if (!v) return negative ? -1 : 1;
    return *v < other ? -1 : (*v > other ? 1 : 0);
}

std::optional<IntegerText> parse_integer_text(std::string_view text) {
    // At most one ASCII sign is accepted after trimming; "", "+" or "-" alone give nullopt.
    std::string t = trim(text);
    IntegerText out;
    size_t i = 0;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
        out.negative = t[i] == '-';
        ++i;
    }
    if (i >= t.size()) return std::nullopt;
    while (i < t.size()) {
        size_t len = 0;
        char32_t cp = decode_utf8_at(t, i, &len);
        if (!is_decimal_digit(cp)) return std::nullopt;
        // Each digit is stored as its ASCII value, so Arabic-Indic digits for 12 become "12".
        int value = u_charDigitValue(static_cast<UChar32>(cp));
        if (value < 0 || value > 9) return std::nullopt;
        out.digits += static_cast<char>('0' + value);
        i += len;
    }
    // Leading zeros are stripped and "-0" loses its sign, so zero has a single form "0".
    size_t nz = out.digits.find_first_not_of('0');
    out.digits = nz == std::string::npos ? "0" : out.digits.substr(nz);
    if (out.digits == "0") out.negative = false;
    return out;
}

std::optional<std::string> to_latin1(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    size_t i = 0;
    while (i < utf8.size()) {
        size_t len = 0;
        char32_t cp = decode_utf8_at(utf8, i, &len);
        // Malformed bytes decode to U+FFFD, which is above 0xFF, so they fail as well.
        if (cp > 0xFF) return std::nullopt;
        out += static_cast<char>(cp);
        i += len;
    }
    return out;
}

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        // Two characters must follow '%'; "%4" and "%zz" are copied literally. Decoded bytes are
        // not checked as UTF-8.
        if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 &&
            hex_digit(s[i + 2]) >= 0) {
            out += static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::string percent_encode(std::string_view bytes, std::string_view keep, bool space_as_plus) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size());
    for (unsigned char c : bytes) {
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                          c == '-' || c == '.' || c == '_' || c == '~';
        // keep is tested before the space rule, so a space in keep stays a space; NUL is always
        // escaped. With keep "/" and space_as_plus, "a b/" gives "a+b/", and byte 0xE9 gives
        // "%E9".
        if (unreserved || (c != 0 && keep.find(static_cast<char>(c)) != std::string_view::npos)) {
            out += static_cast<char>(c);
        } else if (space_as_plus && c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; });
    return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    // The result views text, which must outlive it; only spaces and tabs are removed.
    return text;
}

}  // namespace gadri
