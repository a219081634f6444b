#include "common/json_text.h"

#include <charconv>
#include <cmath>

#include "common/messages.h"
#include "common/unicode.h"

namespace gadri {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned unit) {
    out += "\\u";
    out += kHex[(unit >> 12) & 0xF];
    out += kHex[(unit >> 8) & 0xF];
    out += kHex[(unit >> 4) & 0xF];
    out += kHex[unit & 0xF];
}

void append_string(std::string& out, const std::string& s, bool ascii_only) {
    out += '"';
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                default:
                    // DEL needs no escape; the ASCII-only form escapes it
                    // with everything else outside printable ASCII.
                    if (c < 0x20 || (c == 0x7F && ascii_only)) {
                        append_u_escape(out, c);
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            ++i;
            continue;
        }
        // Non-ASCII: decode one UTF-8 sequence (invalid bytes become U+FFFD).
        size_t len = 0;
        // The loop advances by len, so it relies on decode_utf8_at reporting at least one byte
        // consumed.
        char32_t cp = decode_utf8_at(s, i, &len);
        if (ascii_only) {
            if (cp > 0xFFFF) {
                // Code points above U+FFFF become a UTF-16 surrogate pair: U+1F600 gives v =
                // 0xF600, high 0xD800 + 0x3D = 0xD83D, low 0xDC00 + 0x200 = 0xDE00.
                char32_t v = cp - 0x10000;
                append_u_escape(out, 0xD800 + (v >> 10));
                append_u_escape(out, 0xDC00 + (v & 0x3FF));
            } else {
                append_u_escape(out, cp);
            }
        } else {
            // The decoded code point is re-encoded rather than the bytes copied, which is how an
            // invalid sequence comes out as U+FFFD.
            append_utf8(out, cp);
        }
        i += len;
    }
    out += '"';
}

void append_number_float(std::string& out, double d) {
    // NaN and the infinities are not JSON numbers; they are written as the bare words Python's
    // json module uses, which strict parsers refuse.
    if (std::isnan(d)) {
        out += "NaN";
        return;
    }
    if (std::isinf(d)) {
        out += d > 0 ? "Infinity" : "-Infinity";
        return;
    }
    // The shortest digits that read back to the same value, laid out the way
    // Python writes a float: plain decimal with a fraction part from 1e-4 up
    // to (not including) 1e16, otherwise d.ddde+XX with at least two exponent
    // digits. Peers that compare our documents with their own see one text.
    char buf[64];
    // Scientific form without a precision gives the shortest digits that read back to the same
    // value, e.g. 1234.5 as "1.2345e+03" and 0.0001 as "1e-04".
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits += c;
    // Continuing 1234.5: digits is "12345" and exp10 is 3.
    int exp10 = std::stoi(std::string(sci.substr(e + 1)));
    // Keeps zero in the plain branch, so 0.0 is written "0.0" and -0.0, its sign already written,
    // "-0.0".
    if (digits == "0") exp10 = 0;
    // Outside [1e-4, 1e16) the exponent form is used: 1e16 has digits "1" and is written "1e+16",
    // and 1.5e-7 is written "1.5e-07".
    if (exp10 < -4 || exp10 >= 16) {
        out += digits[0];
        if (digits.size() > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += exp10 < 0 ? "e-" : "e+";
        std::string mag = std::to_string(exp10 < 0 ? -exp10 : exp10);
        if (mag.size() < 2) out += '0';
        out += mag;
        return;
    }
    // Small values get leading zeros: 0.00123 has exp10 -3, so "0." plus two zeros plus "123"
    // gives "0.00123".
    if (exp10 < 0) {
        out += "0.";
        out.append(static_cast<size_t>(-exp10 - 1), '0');
        out += digits;
        return;
    }
    // int_len digits go before the point: 1234.5 splits "12345" into "1234.5", while 1e15 has only
    // "1" for 16 places and is padded to "1000000000000000.0".
    size_t int_len = static_cast<size_t>(exp10) + 1;
    if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
    } else {
        out.append(digits, 0, int_len);
        out += '.';
        out.append(digits, int_len);
    }
}

// Recurses once per nesting level, which is the depth check_json_depth bounds on input; depth only
// sets how far members and closing brackets are indented.
void write(std::string& out, const Json& v, const JsonStyle& style, int depth) {
    auto newline = [&](int level) {
        // A negative indent keeps everything on one line; indent 0 still breaks lines but adds no
        // spaces.
        if (style.indent < 0) return;
        out += '\n';
        out.append(static_cast<size_t>(style.indent * level), ' ');
    };
    // On one line members are joined by ", "; with line breaks the newline supplies the spacing,
    // so only "," is written.
    const char* item_sep = style.indent < 0 ? ", " : ",";
    switch (v.type()) {
        case Json::value_t::object: {
            // Empty containers are written "{}" or "[]" even when indenting, with no line break
            // inside.
            if (v.empty()) {
                out += "{}";
                return;
            }
            out += '{';
            bool first = true;
            // ordered_json iterates in insertion order, so keys come out in the order the document
            // was built.
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out += item_sep;
                first = false;
                newline(depth + 1);
                append_string(out, it.key(), style.ascii_only);
                out += ": ";
                write(out, it.value(), style, depth + 1);
            }
            newline(depth);
            out += '}';
            return;
        }
        case Json::value_t::array: {
            if (v.empty()) {
                out += "[]";
                return;
            }
            out += '[';
            bool first = true;
            for (const auto& item : v) {
                if (!first) out += item_sep;
                first = false;
                newline(depth + 1);
                write(out, item, style, depth + 1);
            }
            newline(depth);
            out += ']';
            return;
        }
        case Json::value_t::string:
            append_string(out, v.get_ref<const std::string&>(), style.ascii_only);
            return;
        case Json::value_t::boolean:
            out += v.get<bool>() ? "true" : "false";
            return;
        case Json::value_t::number_integer:
            // Integers go through std::to_string, not the float path, so large values keep every
            // digit.
            out += std::to_string(v.get<std::int64_t>());
            return;
        case Json::value_t::number_unsigned:
            out += std::to_string(v.get<std::uint64_t>());
            return;
        case Json::value_t::number_float:
            append_number_float(out, v.get<double>());
            return;
        case Json::value_t::null:
        // A discarded value is written as null, the same as null itself.
        case Json::value_t::discarded:
        default:
            out += "null";
            return;
    }
}

}  // namespace

std::string json_text(const Json& value, JsonStyle style) {
    std::string out;
    write(out, value, style, 0);
    return out;
}

// The message is built from the limit alone and never from the text.
JsonTooDeep::JsonTooDeep(int limit) : std::runtime_error(common::messages::json_too_deep(limit)) {}

// Counts only brackets outside strings, without matching closers to openers; on malformed text
// depth may even go negative without complaint.
void check_json_depth(std::string_view text, int limit) {
    int depth = 0;
    size_t i = 0;
    while ((i = text.find_first_of("\"[]{}", i)) != std::string_view::npos) {
        switch (text[i]) {
            case '"':
                // Skip the string: a backslash escapes the character after it
                // (\uXXXX holds no quote), the first unescaped quote ends it.
                for (++i; (i = text.find_first_of("\"\\", i)) != std::string_view::npos; i += 2)
                    if (text[i] == '"') break;
                if (i == std::string_view::npos) return;  // unterminated: the parser refuses it
                break;
            case '[':
            case '{':
                // Throws as soon as an opener exceeds the limit: with limit 256, the 257th
                // unclosed bracket throws.
                if (++depth > limit) throw JsonTooDeep(limit);
                break;
            default:
                // Either ']' or '}' closes one level; which one is not checked.
                --depth;
        }
        // Steps past the bracket, or past the closing quote of a skipped string.
        ++i;
    }
}

Json parse_json(std::string_view text) {
    // The scan must come first, because Json::parse recurses once per level, which is what the
    // bound guards against.
    check_json_depth(text);
    return Json::parse(text.begin(), text.end());
}

}  // namespace gadri
